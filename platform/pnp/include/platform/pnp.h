// pnp.h - the stand-in's Plug and Play manager and power manager.
//
// This is the stand-in's own C++ interface, for tests and tools; drivers never see it.  They see
// the requests: IRP_MJ_PNP from the manager's system thread, one at a time for the whole machine,
// each starting with IoStatus.Status = STATUS_NOT_SUPPORTED; IRP_MJ_POWER from the power
// manager's system thread, sent with PoCallDriver.
//
// How a device comes and goes:
//   arrival    a bus calls IoInvalidateDeviceRelations(busFdo, BusRelations); the manager asks the
//              top of that stack for its bus relations (each PDO referenced by the bus, as the
//              platform wants), and for each new PDO: IRP_MN_QUERY_ID (hardware IDs; device and
//              instance IDs for the instance path when the bus set none), the function driver
//              from the table below (loaded if need be), AddDevice, IRP_MN_START_DEVICE with the
//              resources set for the device (none for a USB device), IRP_MN_QUERY_CAPABILITIES.
//              A start that fails is followed by IRP_MN_REMOVE_DEVICE.  A PDO whose instance
//              path still belongs to a node on its way out waits until that node is gone.
//   departure  a PDO missing from the relations: a stack above it gets IRP_MN_SURPRISE_REMOVAL,
//              then, once no file is open on any device object the stack had, IRP_MN_REMOVE_DEVICE
//              to whatever stack remains; a PDO whose stack was
//              already removed (or that never had one) gets IRP_MN_REMOVE_DEVICE once more, so
//              that the bus deletes it.  The node is then forgotten.
//   orderly    Remove: query-remove, then remove, or cancel-remove when the query failed.
//   rebalance  Rebalance: query-stop, stop, start again; or cancel-stop when the query failed.
// A driver the manager loaded is unloaded when its last device object has gone.
//
// The verifier: a driver failing a remove, a surprise removal, a cancel-remove or a cancel-stop
// is a "pnp-must-succeed" finding; a power request whose drivers did not call PoStartNextPowerIrp
// exactly once each (once per PoCallDriver that reached them) is a "power-start-next" finding.
#pragma once

#include <wdm.h>
#include <platform/machine.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// What the manager knows of a device node.
enum class PnpDeviceState {
    Pending,            // reported while a node of the same instance path is still on its way out
                        // (surprise-removed, a handle open): built once that one is gone
    NoDriver,           // no function driver matches, or its entry or AddDevice failed: not started
    Added,              // AddDevice built the stack; no start yet
    Started,
    StartFailed,        // the start failed (after an enumeration the stack has been removed)
    QueryStopped,
    Stopped,
    QueryRemoved,
    SurpriseRemoved,    // surprise removal done; the remove waits for the last open file
    Removed,            // the remove completed: no stack above the PDO any more
};
const char* PnpDeviceStateName(PnpDeviceState state);

// A snapshot of one device node.
struct PnpDeviceInfo {
    PDEVICE_OBJECT              pdo = nullptr;
    PDEVICE_OBJECT              fdo = nullptr;       // the function driver's object (just above the PDO); null without a stack
    PDEVICE_OBJECT              bus = nullptr;       // the device object that reported it
    PDRIVER_OBJECT              driver = nullptr;    // its function driver, while loaded
    std::vector<std::u16string> hardwareIds;
    std::u16string              instancePath;
    PnpDeviceState              state = PnpDeviceState::NoDriver;
    bool                        present = true;      // still in its bus's relations
    NTSTATUS                    lastStatus = STATUS_SUCCESS;    // final status of the last request sent
    std::optional<DEVICE_CAPABILITIES> capabilities;            // from the last successful capabilities query
};

// The resources a start request hands over, as raw and as translated list (the stand-in does
// not translate, both are the same).  None: both lists NULL, as for a USB device.  Empty: a list
// whose Count of full descriptors is 0.  Otherwise one full descriptor (Internal, bus 0) holding
// the partial descriptors given, in order.
struct PnpResources {
    enum class Kind { None, Empty, List };
    Kind kind = Kind::None;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> partials;

    static PnpResources None() { return {}; }
    static PnpResources Empty() { return {Kind::Empty, {}}; }
    static PnpResources Of(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> partials)
    {
        return {Kind::List, std::move(partials)};
    }
};
CM_PARTIAL_RESOURCE_DESCRIPTOR PortResource(int64_t start, ULONG length, USHORT flags = CM_RESOURCE_PORT_IO);
CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryResource(int64_t start, ULONG length);
CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG level, ULONG vector, KAFFINITY affinity,
                                                 USHORT flags = CM_RESOURCE_INTERRUPT_LATCHED);
CM_PARTIAL_RESOURCE_DESCRIPTOR DevicePrivateResource(ULONG d0, ULONG d1 = 0, ULONG d2 = 0);

// The single requests a test may send to a device node, with the manager's bookkeeping of its
// state.  Nothing follows them by itself, except the remove that follows a surprise removal once
// the last file is closed.
enum class PnpStep {
    Start, QueryStop, CancelStop, Stop, QueryRemove, CancelRemove, Remove, SurpriseRemoval,
};
const char* PnpStepName(PnpStep step);

// ---- what every bus driver answers for its children, shared by the stand-in's buses (the USB
// hub, the tests' bus)

// The requests a bus driver succeeds for a child as they come: the queries and cancellations of
// a stop or a removal, the stop, a surprise removal, the device-state query.  It holds nothing
// the child's stack could lose.
bool BusSucceedsForChild(UCHAR minorFunction);
// A string in paged pool with the bus's tag, as IRP_MN_QUERY_ID and IRP_MN_QUERY_DEVICE_TEXT
// hand it out; the manager frees it.  For a MULTI_SZ, text holds each string's terminator and
// one more ends the list.  Null when the pool has no room: the bus fails the request with
// STATUS_INSUFFICIENT_RESOURCES.
PWCHAR BusPoolString(const std::u16string& text, ULONG tag);
// A relations block in paged pool with the bus's tag naming the devices (each referenced by the
// caller for the manager), as a bus driver answers IRP_MN_QUERY_DEVICE_RELATIONS; the manager
// frees it and dereferences them.  Null when the pool has no room, the references dropped.
PDEVICE_RELATIONS RelationsBlock(const std::vector<PDEVICE_OBJECT>& devices, ULONG tag);

class PnpManager : public Subsystem {
public:
    // Creates the manager on the running machine (its system thread, the IoInvalidateDeviceRelations
    // hook) and registers it as a subsystem; a second Attach returns the manager already there.
    // Attach it before any bus that reports devices.
    static PnpManager& Attach(Machine& machine);
    static PnpManager& Get();           // the manager of the running machine; a bug check when none
    static PnpManager* Find();

    // ---- the driver table (an INF's models): hardware ID -> function driver
    // The hardware IDs of a device are tried in the order the bus gives them (most specific
    // first), each against the table in registration order; case does not matter.
    void AddDriver(std::u16string hardwareId, std::u16string driverName, PDRIVER_INITIALIZE entry);

    // ---- resources handed over at start (default: none)
    void SetResources(const std::u16string& hardwareId, PnpResources resources);  // devices not yet enumerated too
    void SetResources(PDEVICE_OBJECT pdo, PnpResources resources);

    // ---- looking up device nodes (nullopt: no such node, or gone)
    std::optional<PnpDeviceInfo> Device(PDEVICE_OBJECT pdo) const;
    std::optional<PnpDeviceInfo> DeviceWithHardwareId(const std::u16string& hardwareId) const;  // the newest
    std::vector<PnpDeviceInfo>   Devices() const;

    // ---- work, each waited for (the calling thread waits through the kernel)
    // Waits until the manager has nothing queued and nothing in progress; a surprise-removed
    // stack whose files are all closed gets its remove first.
    void WaitIdle();
    // Waits on the kernel clock until the device node of pdo is in state (or, for WaitForGone,
    // forgotten: removed after it left its bus); false when timeoutMs passed first.
    bool WaitForState(PDEVICE_OBJECT pdo, PnpDeviceState state, uint64_t timeoutMs = UINT64_MAX);
    bool WaitForGone(PDEVICE_OBJECT pdo, uint64_t timeoutMs = UINT64_MAX);
    // Orderly removal: query-remove, then remove (or cancel-remove).  Returns the query's status.
    NTSTATUS Remove(PDEVICE_OBJECT pdo);
    // Rebalance: query-stop, stop, start (or cancel-stop).  Returns the query's status when it
    // failed, else the start's; a start that fails is followed by the remove, as at arrival.
    NTSTATUS Rebalance(PDEVICE_OBJECT pdo);
    // One request, as the step names it.
    IO_STATUS_BLOCK Request(PDEVICE_OBJECT pdo, PnpStep step);
    // Any Plug and Play request, without bookkeeping: prepare fills the minor function and the
    // parameters of the first stack location.  What Information points to belongs to the caller.
    IO_STATUS_BLOCK Send(PDEVICE_OBJECT pdo, const std::function<void(PIO_STACK_LOCATION)>& prepare);

    // ---- the power manager: one request at a time from its own system thread, so that it may
    // reach a stack while a Plug and Play request blocks there.
    IO_STATUS_BLOCK SendPower(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type,
                              POWER_STATE state, POWER_ACTION action = PowerActionNone);
    NTSTATUS SetPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, POWER_ACTION action = PowerActionNone);
    NTSTATUS SetPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
    NTSTATUS QueryPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, POWER_ACTION action = PowerActionNone);
    NTSTATUS QueryPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);

    // ---- Subsystem
    // The machine goes down: removes every stack still standing (newest first, without a query),
    // unloads the drivers the manager loaded, ends the system threads, removes the hook, and
    // deletes the manager.
    void Shutdown() override;

    struct Impl;
    ~PnpManager() override;

private:
    explicit PnpManager(Machine& machine);
    std::unique_ptr<Impl> impl_;
};

}  // namespace standin
