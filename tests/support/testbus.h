// testbus.h - a bus driver of the tests (\Driver\testbus): one bus object and physical device
// objects the test creates, each answering Plug and Play, power, WMI, cleanup and close as a bus
// driver answers for its children (the platform's common answers, platform/pnp.h), with answers
// the test shapes, and recording what reached it.  Internal device control requests (the
// function driver's URBs) fail at once, or the next one is held until the test releases it (a
// request that keeps an I/O reference of the driver above).
//
// The bus object reports its present PDOs as bus relations (each referenced, in pool the
// manager frees); a PDO no longer present is deleted at its removal.  The driver's unload
// deletes what is left.  The Bus object must outlive the machine's shutdown.
#pragma once

#include <wdm.h>

#include <platform/machine.h>
#include <platform/pnp.h>

#include "kernel/io.h"
#include "kernel/ki.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testbus {

// The bus driver's pool tag, "TBus".
constexpr ULONG kTag = 0x73754254;

struct Answers {
    NTSTATUS start = STATUS_SUCCESS;
    NTSTATUS capabilitiesStatus = STATUS_SUCCESS;
    DEVICE_CAPABILITIES capabilities{};     // copied over the request's record (Size, Version kept)
    NTSTATUS power = STATUS_SUCCESS;
    std::optional<NTSTATUS> wmi;            // system-control requests completed with it; none: as they came
    bool completeLater = false;             // start, capabilities, device text: pended, completed 1 ms later
    bool holdInternal = false;              // the next internal device control waits for Release
    UCHAR failMinor = 0xFF;                 // a Plug and Play minor function the PDO fails
    NTSTATUS failStatus = STATUS_UNSUCCESSFUL;
};

struct PowerSeen {
    UCHAR            minor;
    POWER_STATE_TYPE type;
    POWER_STATE      state;
    POWER_ACTION     action;
};

struct Pdo {
    PDEVICE_OBJECT device = nullptr;
    std::u16string hardwareId;
    unsigned       instance = 0;
    bool           present = true;
    bool           deleted = false;
    Answers        answers;
    std::vector<UCHAR>     pnpSeen;         // minor functions, in order
    std::vector<PowerSeen> powerSeen;
    std::vector<UCHAR>     wmiSeen;         // minor functions of system-control requests, in order
    PIRP           held = nullptr;
    KEVENT         heldEvent;               // notification: a request is held
};

class Bus;
inline Bus* g_bus = nullptr;

enum class Kind : ULONG { Fdo = 0x4F444654, Pdo = 0x4F445054 };
struct Extension {
    Kind kind;
    Pdo* pdo;
};

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS KeepStatus(PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline PWCHAR PoolString(const std::u16string& text, bool multi)
{
    return standin::BusPoolString(multi ? text + u'\0' : text, kTag);
}

// Completes the request from a kernel thread of the machine, 1 ms of kernel time later: the
// driver above sees STATUS_PENDING and waits.
inline NTSTATUS CompleteLater(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    IoMarkIrpPending(irp);
    PKTHREAD thread = standin::StartKernelThread("testbus completion", [irp, status, information] {
        standin::SleepFor(10000);
        Complete(irp, status, information);
    });
    ObfDereferenceObject(thread);
    return STATUS_PENDING;
}

inline NTSTATUS Answer(Pdo& pdo, PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    if (pdo.answers.completeLater)
        return CompleteLater(irp, status, information);
    return Complete(irp, status, information);
}

inline NTSTATUS PdoPnp(Pdo& pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    pdo.pnpSeen.push_back(stack->MinorFunction);
    if (stack->MinorFunction == pdo.answers.failMinor)
        return Complete(irp, pdo.answers.failStatus);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return Answer(pdo, irp, pdo.answers.start);
    case IRP_MN_QUERY_ID:
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryHardwareIDs:
            return Complete(irp, STATUS_SUCCESS, ULONG_PTR(PoolString(pdo.hardwareId, true)));
        case BusQueryDeviceID:
            return Complete(irp, STATUS_SUCCESS, ULONG_PTR(PoolString(pdo.hardwareId, false)));
        case BusQueryInstanceID:
            return Complete(irp, STATUS_SUCCESS, ULONG_PTR(PoolString(u"000" + std::u16string(1, char16_t(u'0' + pdo.instance)), false)));
        default:
            return KeepStatus(irp);
        }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (NT_SUCCESS(pdo.answers.capabilitiesStatus)) {
            USHORT size = caps->Size, version = caps->Version;
            *caps = pdo.answers.capabilities;
            caps->Size = size;
            caps->Version = version;
        }
        return Answer(pdo, irp, pdo.answers.capabilitiesStatus);
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription)
            return KeepStatus(irp);
        return Answer(pdo, irp, STATUS_SUCCESS, ULONG_PTR(PoolString(u"Test device", false)));
    case IRP_MN_REMOVE_DEVICE: {
        PDEVICE_OBJECT device = pdo.device;
        bool gone = !pdo.present && !pdo.deleted;
        pdo.deleted = pdo.deleted || gone;
        NTSTATUS status = Complete(irp, STATUS_SUCCESS);
        if (gone)
            IoDeleteDevice(device);
        return status;
    }
    default:
        return standin::BusSucceedsForChild(stack->MinorFunction) ? Complete(irp, STATUS_SUCCESS) : KeepStatus(irp);
    }
}

inline VOID NTAPI CancelHeld(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    static_cast<Extension*>(device->DeviceExtension)->pdo->held = nullptr;
    Complete(irp, STATUS_CANCELLED);
}

inline NTSTATUS PdoInternal(Pdo& pdo, PIRP irp)
{
    if (!pdo.answers.holdInternal || pdo.held != nullptr)
        return Complete(irp, STATUS_UNSUCCESSFUL);
    pdo.answers.holdInternal = false;
    IoMarkIrpPending(irp);
    pdo.held = irp;
    IoSetCancelRoutine(irp, CancelHeld);
    KeSetEvent(&pdo.heldEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp);

class Bus {
public:
    explicit Bus(standin::Machine& machine) : machine_(machine)
    {
        g_bus = this;
        driver_ = machine.LoadDriver(u"testbus", Entry);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\TestBus");
        IoCreateDevice(driver_, sizeof(Extension), &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo_);
        *static_cast<Extension*>(fdo_->DeviceExtension) = {Kind::Fdo, nullptr};
        fdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~Bus() { g_bus = nullptr; }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    PDRIVER_OBJECT Driver() const { return driver_; }
    PDEVICE_OBJECT Fdo() const { return fdo_; }

    // A new PDO.  instancePath: set it as a bus does (the Plug and Play manager asks the device
    // and instance IDs when it is empty).
    Pdo& Add(std::u16string hardwareId, const std::u16string& instancePath = u"")
    {
        auto pdo = std::make_unique<Pdo>();
        pdo->hardwareId = std::move(hardwareId);
        pdo->instance = unsigned(pdos_.size());
        pdo->answers.capabilities.Removable = 1;
        pdo->answers.capabilities.Address = pdo->instance;
        KeInitializeEvent(&pdo->heldEvent, NotificationEvent, FALSE);
        IoCreateDevice(driver_, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME,
                       FALSE, &pdo->device);
        *static_cast<Extension*>(pdo->device->DeviceExtension) = {Kind::Pdo, pdo.get()};
        if (!instancePath.empty())
            standin::io::SetDeviceInstancePath(pdo->device, instancePath);
        pdo->device->Flags |= DO_POWER_PAGABLE;
        pdo->device->Flags &= ~DO_DEVICE_INITIALIZING;
        pdos_.push_back(std::move(pdo));
        return *pdos_.back();
    }

    void Report() { IoInvalidateDeviceRelations(fdo_, BusRelations); }
    void Unplug(Pdo& pdo)
    {
        pdo.present = false;
        Report();
    }

    // Completes the held internal request.
    void Release(Pdo& pdo, NTSTATUS status)
    {
        PIRP irp = pdo.held;
        if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            pdo.held = nullptr;
            Complete(irp, status);
        }
    }

    const std::vector<std::unique_ptr<Pdo>>& Pdos() const { return pdos_; }

    // How often a PDO calls PoStartNextPowerIrp for each power request (a bus driver: once).
    void SetPowerStartNextCalls(int calls) { powerStartNextCalls_ = calls; }

private:
    static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        driver->MajorFunction[IRP_MJ_PNP] = Dispatch;
        driver->MajorFunction[IRP_MJ_POWER] = Dispatch;
        driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = Dispatch;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
        driver->MajorFunction[IRP_MJ_CLEANUP] = Dispatch;
        driver->MajorFunction[IRP_MJ_CLOSE] = Dispatch;
        driver->DriverUnload = Unload;
        return STATUS_SUCCESS;
    }

    static VOID NTAPI Unload(PDRIVER_OBJECT)
    {
        for (auto& pdo : g_bus->pdos_)
            if (!pdo->deleted) {
                pdo->deleted = true;
                IoDeleteDevice(pdo->device);
            }
        IoDeleteDevice(g_bus->fdo_);
    }

    friend NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp);

    NTSTATUS AnswerRelations(PIRP irp)
    {
        std::vector<PDEVICE_OBJECT> present;
        for (auto& pdo : pdos_)
            if (pdo->present && !pdo->deleted) {
                ObfReferenceObject(pdo->device);
                present.push_back(pdo->device);
            }
        return Complete(irp, STATUS_SUCCESS, ULONG_PTR(standin::RelationsBlock(present, kTag)));
    }

    standin::Machine& machine_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::vector<std::unique_ptr<Pdo>> pdos_;
    int powerStartNextCalls_ = 1;
};

inline NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* extension = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (extension->kind == Kind::Fdo) {
        switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
                stack->Parameters.QueryDeviceRelations.Type == BusRelations)
                return g_bus->AnswerRelations(irp);
            return KeepStatus(irp);
        case IRP_MJ_POWER:
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_SUCCESS);
        default:
            return KeepStatus(irp);
        }
    }
    Pdo& pdo = *extension->pdo;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return PdoPnp(pdo, irp);
    case IRP_MJ_POWER:
        for (int i = 0; i < g_bus->powerStartNextCalls_; ++i)
            PoStartNextPowerIrp(irp);
        pdo.powerSeen.push_back({stack->MinorFunction, stack->Parameters.Power.Type, stack->Parameters.Power.State,
                                 stack->Parameters.Power.ShutdownType});
        return Complete(irp, pdo.answers.power);
    case IRP_MJ_SYSTEM_CONTROL:
        pdo.wmiSeen.push_back(stack->MinorFunction);
        return pdo.answers.wmi ? Complete(irp, *pdo.answers.wmi) : KeepStatus(irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return PdoInternal(pdo, irp);
    // A file opened through the function driver's interface counts on the PDO: after the driver
    // above has gone (surprise removal), its cleanup and close reach the PDO.
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace testbus
