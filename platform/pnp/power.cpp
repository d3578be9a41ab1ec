// power.cpp - the power manager: set-power and query-power requests sent from its system thread,
// PoCallDriver and PoStartNextPowerIrp, and the verifier's count of the two per request.
//
// On Windows 2000 and XP every driver that receives a power request calls PoStartNextPowerIrp
// once for it (before it passes the request on or completes it), and passes it on with
// PoCallDriver.  So for a request of the power manager, the calls of PoStartNextPowerIrp must
// equal the deliveries: the manager's own PoCallDriver plus one per driver that passed it down.
#include "pnpint.h"

#include "kernel/irp_names.h"

#include <cstdio>
#include <map>

namespace standin {

namespace {

struct PowerCount {
    unsigned deliveries = 0;    // PoCallDriver calls with the request
    unsigned startNext = 0;     // PoStartNextPowerIrp calls with it
    std::string what;           // for reports: the request and the device
};

std::mutex g_countLock;
std::map<PIRP, PowerCount> g_counts;    // the power manager's requests in flight

NTSTATUS NTAPI PowerRequestDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;     // the request is the manager's again, to free
}

// One power request to the top of the device's stack, waited for in this thread.
IO_STATUS_BLOCK SendPowerRequest(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                                 POWER_ACTION action)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minor;
    stack->Parameters.Power.SystemContext = 0;
    stack->Parameters.Power.Type = type;
    stack->Parameters.Power.State = state;
    stack->Parameters.Power.ShutdownType = action;

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, PowerRequestDone, &done, TRUE, TRUE, TRUE);
    {
        std::string what = std::string(IrpMinorName(IRP_MJ_POWER, minor)) + " (" +
                           (type == SystemPowerState ? "system state " : "device state ") +
                           std::to_string(int(type == SystemPowerState ? int(state.SystemState) : int(state.DeviceState))) +
                           ") to the stack of '" + ToUtf8(io::DeviceInstancePath(device)) + "'";
        std::lock_guard<std::mutex> guard(g_countLock);
        g_counts[irp].what = std::move(what);
    }

    // A driver that returned without completing the request (IofCallDriver reports it) may still
    // complete it later: the manager waits for its routine either way, so the event it sets lives.
    if (PoCallDriver(top, irp) == STATUS_PENDING || !KeReadStateEvent(&done))
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IO_STATUS_BLOCK result = irp->IoStatus;

    PowerCount count;
    {
        std::lock_guard<std::mutex> guard(g_countLock);
        count = g_counts[irp];
        g_counts.erase(irp);
    }
    if (count.startNext < count.deliveries)
        ReportFinding("power-start-next", count.what + " reached " + std::to_string(count.deliveries) +
                                              " driver(s) with PoCallDriver but PoStartNextPowerIrp was called " +
                                              std::to_string(count.startNext) + " time(s)");
    IoFreeIrp(irp);
    ObfDereferenceObject(top);
    return result;
}

}  // namespace

IO_STATUS_BLOCK PnpManager::SendPower(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type,
                                      POWER_STATE state, POWER_ACTION action)
{
    IO_STATUS_BLOCK result{};
    impl_->powerQueue->Run([&] { result = SendPowerRequest(pdo, minorFunction, type, state, action); });
    return result;
}

NTSTATUS PnpManager::SetPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    POWER_STATE s;
    s.SystemState = state;
    return SendPower(pdo, IRP_MN_SET_POWER, SystemPowerState, s, action).Status;
}

NTSTATUS PnpManager::SetPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    POWER_STATE s;
    s.DeviceState = state;
    return SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, s).Status;
}

NTSTATUS PnpManager::QueryPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    POWER_STATE s;
    s.SystemState = state;
    return SendPower(pdo, IRP_MN_QUERY_POWER, SystemPowerState, s, action).Status;
}

NTSTATUS PnpManager::QueryPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    POWER_STATE s;
    s.DeviceState = state;
    return SendPower(pdo, IRP_MN_QUERY_POWER, DevicePowerState, s).Status;
}

}  // namespace standin

using namespace standin;

extern "C" {

VOID NTAPI PoStartNextPowerIrp(PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "PoStartNextPowerIrp");
    if (Irp == nullptr || IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
        ReportFinding("power-irp", "PoStartNextPowerIrp with a request that is not a power request, from " +
                                       DescribeCaller());
        return;
    }
    std::lock_guard<std::mutex> guard(g_countLock);
    auto it = g_counts.find(Irp);
    if (it == g_counts.end())
        return;                         // a power request the manager did not send
    if (++it->second.startNext > it->second.deliveries)
        ReportFinding("power-start-next", "PoStartNextPowerIrp for " + it->second.what +
                                              " more often than the request reached drivers with PoCallDriver, from " +
                                              DescribeCaller());
}

NTSTATUS NTAPI (PoCallDriver)(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "PoCallDriver");
    if (Irp != nullptr && IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        ReportFinding("power-irp", "PoCallDriver with a request that is not a power request, from " +
                                       DescribeCaller());
    {
        std::lock_guard<std::mutex> guard(g_countLock);
        auto it = g_counts.find(Irp);
        if (it != g_counts.end())
            ++it->second.deliveries;
    }
    return IofCallDriver(DeviceObject, Irp);
}

}  // extern "C"
