// pnpmgr.cpp - the Plug and Play manager: device nodes, the driver table, enumeration of bus
// relations, the requests of a device's life (start, stop, removal, surprise removal) sent from
// the manager's system thread, and the C++ interface of pnp.h.
#include "pnpint.h"

#include "kernel/irp_names.h"

#include <algorithm>
#include <cstdio>

namespace standin {

using namespace pnp;

namespace {

// DEVICE_CAPABILITIES as the platform sends it down: version 1, address and UI number unknown.
constexpr USHORT kCapabilitiesVersion = 1;
// Also used for the UI number of a capabilities query: all bits set means the bus has given no
// value.
constexpr ULONG  kUnknownAddress = 0xFFFFFFFF;

// The longest text is 10 characters and a terminator, so the 16-byte buffer cannot truncate it:
// 0xC0000001 becomes "0xC0000001", and 5 becomes "0x00000005".
std::string Hex32(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

// Compares IDs and instance paths without regard to case, folding the letters a to z alone. Other
// characters, such as accented letters, must match exactly, so the result does not depend on a
// locale.
bool SameId(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

UCHAR MinorOf(PnpStep step)
{
    switch (step) {
    case PnpStep::Start:            return IRP_MN_START_DEVICE;
    case PnpStep::QueryStop:        return IRP_MN_QUERY_STOP_DEVICE;
    case PnpStep::CancelStop:       return IRP_MN_CANCEL_STOP_DEVICE;
    case PnpStep::Stop:             return IRP_MN_STOP_DEVICE;
    case PnpStep::QueryRemove:      return IRP_MN_QUERY_REMOVE_DEVICE;
    case PnpStep::CancelRemove:     return IRP_MN_CANCEL_REMOVE_DEVICE;
    case PnpStep::Remove:           return IRP_MN_REMOVE_DEVICE;
    case PnpStep::SurpriseRemoval:  return IRP_MN_SURPRISE_REMOVAL;
    }
    return IRP_MN_START_DEVICE;
}

// The platform's rule: these requests tell a driver what has happened; it may not refuse them.
bool MustSucceed(PnpStep step)
{
    return step == PnpStep::Remove || step == PnpStep::SurpriseRemoval || step == PnpStep::CancelRemove ||
           step == PnpStep::CancelStop;
}

// A Plug and Play request to the top of the PDO's stack, from this thread, waited for.
IO_STATUS_BLOCK SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& parameters)
{
    // STATUS_NOT_SUPPORTED is the status the request starts with. A stack whose drivers pass it
    // down untouched therefore answers with a failure, and callers can tell "nobody handled it"
    // from a real success.
    return io::SendSynchronousRequest(pdo, STATUS_NOT_SUPPORTED, [&](PIO_STACK_LOCATION stack) {
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = minor;
        if (parameters)
            parameters(stack);
    });
}

// A string, or a MULTI_SZ list (strings ended by an empty one), that a bus driver returned in
// pool; the block is freed here.
std::vector<std::u16string> TakeStrings(IO_STATUS_BLOCK result, bool multi)
{
    // On failure, Information is not taken as a pointer, so nothing is freed; on success the block
    // belongs to the caller, and the text must be copied before the free.
    std::vector<std::u16string> strings;
    auto* text = reinterpret_cast<PWCHAR>(result.Information);
    if (!NT_SUCCESS(result.Status) || text == nullptr)
        return strings;
    // For the list "A", 0, "B", 0, 0 the inner loop stops at the zero after A, the step past it
    // lands on B, and the step past B's zero lands on the final zero, which ends the loop. A list
    // that begins with a zero gives no strings, but its block is still freed.
    for (PWCHAR p = text; *p != 0;) {
        std::u16string s;
        while (*p != 0)
            s.push_back(char16_t(*p++));
        strings.push_back(std::move(s));
        if (!multi)
            break;
        ++p;
    }
    ExFreePool(text);
    return strings;
}

std::vector<std::u16string> QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type)
{
    // Hardware and compatible IDs come back as lists; the device and instance IDs are single
    // strings, with no second terminator to look for. Reading one of those as a list would run
    // past its end.
    bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    return TakeStrings(SendPnp(pdo, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; }),
                       multi);
}

// A start's resource list in pool (NULL for none); free it with ExFreePool.
PCM_RESOURCE_LIST BuildResourceList(const PnpResources& resources)
{
    if (resources.kind == PnpResources::Kind::None)
        return nullptr;
    size_t partials = resources.partials.size();
    // CM_RESOURCE_LIST already has room for one full descriptor with one partial descriptor, so
    // extra space is needed from the second one on. Three partials take sizeof(CM_RESOURCE_LIST)
    // plus two descriptors; none or one takes just the base size.
    size_t bytes = sizeof(CM_RESOURCE_LIST) +
                   (partials > 1 ? (partials - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) : 0);
    auto* list = static_cast<PCM_RESOURCE_LIST>(PoolAllocate(PagedPool, bytes, kPnpPoolTag, __FILE__, __LINE__, nullptr));
    RtlZeroMemory(list, bytes);
    // The zeroed block is itself the answer here: a list that exists but has Count 0, which a
    // driver sees differently from the NULL of Kind::None.
    if (resources.kind == PnpResources::Kind::Empty)
        return list;
    list->Count = 1;
    CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
    full.InterfaceType = Internal;
    full.BusNumber = 0;
    full.PartialResourceList.Version = 1;
    full.PartialResourceList.Revision = 1;
    full.PartialResourceList.Count = ULONG(partials);
    for (size_t i = 0; i < partials; ++i)
        full.PartialResourceList.PartialDescriptors[i] = resources.partials[i];
    return list;
}

std::string DriverNameOf(PDEVICE_OBJECT device)
{
    if (device == nullptr || device->DriverObject == nullptr)
        return "?";
    return ToUtf8(ToU16(&device->DriverObject->DriverName));
}

// Build sets fdo from what AddDevice attached above the PDO, and AfterRemove clears it. A bare
// PDO, or one whose driver attached nothing, therefore counts as having no stack.
bool HasStack(const Node& node) { return node.fdo != nullptr; }

// Callers hold the manager's lock, so the fields belong to one moment. The object pointers gain no
// reference here: they are good for as long as something else keeps those objects alive.
PnpDeviceInfo Snapshot(const Node& node)
{
    PnpDeviceInfo info;
    info.pdo = node.pdo;
    info.fdo = node.fdo;
    info.bus = node.bus;
    info.driver = node.driver;
    info.hardwareIds = node.hardwareIds;
    info.instancePath = node.instancePath;
    info.state = node.state;
    info.present = node.present;
    info.lastStatus = node.lastStatus;
    info.capabilities = node.capabilities;
    return info;
}

}  // namespace

const char* PnpDeviceStateName(PnpDeviceState state)
{
    switch (state) {
    case PnpDeviceState::Pending:           return "Pending";
    case PnpDeviceState::NoDriver:          return "NoDriver";
    case PnpDeviceState::Added:             return "Added";
    case PnpDeviceState::Started:           return "Started";
    case PnpDeviceState::StartFailed:       return "StartFailed";
    case PnpDeviceState::QueryStopped:      return "QueryStopped";
    case PnpDeviceState::Stopped:           return "Stopped";
    case PnpDeviceState::QueryRemoved:      return "QueryRemoved";
    case PnpDeviceState::SurpriseRemoved:   return "SurpriseRemoved";
    case PnpDeviceState::Removed:           return "Removed";
    }
    return "?";
}

const char* PnpStepName(PnpStep step)
{
    return IrpMinorName(IRP_MJ_PNP, MinorOf(step));
}

CM_PARTIAL_RESOURCE_DESCRIPTOR PortResource(int64_t start, ULONG length, USHORT flags)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypePort;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Flags = flags;
    d.u.Port.Start.QuadPart = start;
    d.u.Port.Length = length;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryResource(int64_t start, ULONG length)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeMemory;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
    d.u.Memory.Start.QuadPart = start;
    d.u.Memory.Length = length;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG level, ULONG vector, KAFFINITY affinity, USHORT flags)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Flags = flags;
    d.u.Interrupt.Level = level;
    d.u.Interrupt.Vector = vector;
    d.u.Interrupt.Affinity = affinity;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR DevicePrivateResource(ULONG d0, ULONG d1, ULONG d2)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeDevicePrivate;
    d.u.DevicePrivate.Data[0] = d0;
    d.u.DevicePrivate.Data[1] = d1;
    d.u.DevicePrivate.Data[2] = d2;
    return d;
}

// ================================================================== on the manager's thread

void PnpManager::Impl::Changed()
{
    // Conditions run with the lock already held, so they must not take it again; NodeOf takes no
    // lock for this reason. A waiter whose condition holds stays in the list until it removes
    // itself, and setting its event again does no harm.
    for (Waiter* w : waiters)
        if ((*w->condition)())
            KeSetEvent(&w->met, IO_NO_INCREMENT, FALSE);
}

// Takes no lock. A caller must be on the manager's thread, the one that changes the list, or hold
// the lock already. The pointer is good until Forget erases that node.
Node* PnpManager::Impl::NodeOf(PDEVICE_OBJECT pdo) const
{
    for (const auto& node : nodes)
        if (node->pdo == pdo)
            return node.get();
    return nullptr;
}

void PnpManager::Impl::Enumerate(PDEVICE_OBJECT bus)
{
    IO_STATUS_BLOCK result = SendPnp(bus, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceRelations.Type = BusRelations;
    });
    if (!NT_SUCCESS(result.Status))
        return;         // a bus that cannot answer keeps the devices it had
    // A success without a relations block leaves this list empty, which means the bus has no
    // children now: its present nodes then all depart. That differs from a failed query, which
    // changes nothing.
    std::vector<PDEVICE_OBJECT> reported;
    if (auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(result.Information)) {
        reported.assign(relations->Objects, relations->Objects + relations->Count);
        ExFreePool(relations);
    }

    // Each reported object came with a reference: a new node keeps it, a known one drops it.
    std::vector<Node*> arrived, departed;
    Update([&] {
        for (PDEVICE_OBJECT pdo : reported) {
            // Nodes added earlier in this loop are found too. If a bus reports the same new PDO
            // twice, the first entry creates the node and keeps its reference, and the second
            // drops its own.
            if (NodeOf(pdo)) {
                ObfDereferenceObject(pdo);
                continue;
            }
            auto node = std::make_unique<Node>();
            node->pdo = pdo;
            node->bus = bus;
            // The plain pointer stays good while the vector grows, because the vector holds
            // unique_ptrs and the Node itself does not move.
            arrived.push_back(node.get());
            nodes.push_back(std::move(node));
        }
        // Nodes of other buses are left alone, and those already marked as gone are not sent
        // through departure a second time. The nodes just added pass the test because their PDOs
        // are in the reported list.
        for (const auto& node : nodes)
            if (node->bus == bus && node->present &&
                std::find(reported.begin(), reported.end(), node->pdo) == reported.end()) {
                node->present = false;
                departed.push_back(node.get());
            }
    });
    // Departures first: a port cycle reports the old device gone and the new one in one answer.
    for (Node* node : departed)
        Depart(*node);
    for (Node* node : arrived)
        Arrive(*node);
}

// A new PDO: its identity first.  Its instance path may still belong to a node on its way out (a
// device that left and came back while a handle of the old one is open): the new node then
// waits until the old one is gone, as the device's one instance cannot be two nodes at once.
void PnpManager::Impl::Arrive(Node& node)
{
    std::vector<std::u16string> ids = QueryId(node.pdo, BusQueryHardwareIDs);
    std::u16string path = io::DeviceInstancePath(node.pdo);
    if (path.empty()) {
        std::vector<std::u16string> device = QueryId(node.pdo, BusQueryDeviceID);
        std::vector<std::u16string> instance = QueryId(node.pdo, BusQueryInstanceID);
        path = (device.empty() ? std::u16string(u"ROOT\\UNKNOWN") : device.front()) + u"\\" +
               (instance.empty() ? std::u16string(u"0000") : instance.front());
        // A path built from a default could collide with that of another device, so a running
        // number makes it distinct: a PDO with neither ID gets ROOT\UNKNOWN\0000&1, the next such
        // one ROOT\UNKNOWN\0000&2.
        if (device.empty() || instance.empty()) {
            char number[16];
            std::snprintf(number, sizeof number, "&%u", ++unnamedPaths);
            path += std::u16string(number, number + std::char_traits<char>::length(number));
        }
        io::SetDeviceInstancePath(node.pdo, path);
    }
    io::SetDeviceHardwareIds(node.pdo, ids);
    bool waits = false;
    Update([&] {
        node.hardwareIds = ids;
        node.instancePath = path;
        // The node itself is already in the list and must be skipped, or it would wait for itself.
        // Nodes no longer present do count, since they hold the path until Forget erases them;
        // Forget then builds the one left Pending.
        for (const auto& other : nodes)
            waits = waits || (other.get() != &node && SameId(other->instancePath, path));
        node.state = waits ? PnpDeviceState::Pending : PnpDeviceState::NoDriver;
    });
    if (!waits)
        Build(node);
}

// The function driver of a node (loaded if need be), its AddDevice and the start.
void PnpManager::Impl::Build(Node& node)
{
    // A copy, not a pointer into the table: it is used after the lock is released, when AddDriver
    // may grow the vector and move its entries.
    std::optional<Model> model;
    {
        std::lock_guard<std::mutex> guard(lock);
        node.state = PnpDeviceState::NoDriver;
        // The order of the device's IDs decides, not that of the driver table. With IDs {A, B} and
        // a table listing B's driver before A's, A's driver is chosen, as a bus lists its most
        // specific ID first.
        for (const std::u16string& id : node.hardwareIds) {
            for (const Model& m : models)
                if (SameId(m.hardwareId, id)) {
                    model = m;
                    break;
                }
            if (model)
                break;
        }
        if (!model)
            node.lastStatus = STATUS_NO_SUCH_DEVICE;
        // Called directly rather than through Update, because the guard above already holds the
        // lock and std::mutex cannot be taken twice by one thread.
        Changed();
    }
    if (!model)
        return;

    // Finding, loading and calling the driver happen without the lock, since they run driver code.
    // A driver that is already there and was not loaded by the manager is used but not put in
    // `loaded`, so the manager does not unload it.
    PDRIVER_OBJECT driver = machine.FindDriver(model->driverName);
    NTSTATUS status = STATUS_SUCCESS;
    if (driver == nullptr) {
        driver = machine.LoadDriver(model->driverName, model->entry, &status);
        if (driver == nullptr) {
            Update([&] { node.lastStatus = status; });
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        loaded.push_back(driver);
    }

    status = io::CallAddDevice(driver, node.pdo);
    // The node does not name the driver yet, so a driver loaded just for this device counts as
    // unused and can be unloaded again at once. The node keeps the state NoDriver, with
    // AddDevice's status as the reason.
    if (!NT_SUCCESS(status)) {
        Update([&] { node.lastStatus = status; });
        UnloadUnused();
        return;
    }
    Update([&] {
        node.driver = driver;
        // AttachedDevice is the object directly above the PDO, so this is the lowest device that
        // AddDevice attached, and not necessarily the top of the stack.
        node.fdo = node.pdo->AttachedDevice;
        node.state = PnpDeviceState::Added;
        node.lastStatus = status;
    });

    // A failed start is followed by a remove, so that the driver can detach and delete its device.
    // If the device has left meanwhile, TearDown also destroys the node, so nothing may use it
    // afterwards.
    if (!NT_SUCCESS(StartAndQuery(node)))
        TearDown(node);
}

// Shared by the first start and by a rebalance. The start's status alone decides the result: a
// failing capabilities query leaves the device running and the previously recorded capabilities,
// if there are any, in place.
NTSTATUS PnpManager::Impl::StartAndQuery(Node& node)
{
    IO_STATUS_BLOCK start = Step(node, PnpStep::Start);
    if (!NT_SUCCESS(start.Status))
        return start.Status;

    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = kCapabilitiesVersion;
    capabilities.Address = kUnknownAddress;
    capabilities.UINumber = kUnknownAddress;
    IO_STATUS_BLOCK query = SendPnp(node.pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceCapabilities.Capabilities = &capabilities;
    });
    if (NT_SUCCESS(query.Status))
        Update([&] { node.capabilities = capabilities; });
    return start.Status;
}

// The resources a start hands the device: its own, else those of its first hardware ID that has
// some, else none.
PnpResources PnpManager::Impl::ResourcesFor(const Node& node) const
{
    std::lock_guard<std::mutex> guard(lock);
    if (node.resources)
        return *node.resources;
    // No structured binding here: clang 14 cannot capture one in the lambda.
    for (const auto& entry : resourcesById)
        if (std::any_of(node.hardwareIds.begin(), node.hardwareIds.end(),
                        [&](const std::u16string& mine) { return SameId(mine, entry.first); }))
            return entry.second;
    return {};
}

IO_STATUS_BLOCK PnpManager::Impl::SendStart(Node& node)
{
    PnpResources resources = ResourcesFor(node);
    // The raw and translated lists have the same content but are separate blocks, so a driver that
    // changes one does not alter the other. Both are freed once the request is over, so a driver
    // has to copy what it wants to keep.
    PCM_RESOURCE_LIST raw = BuildResourceList(resources);
    PCM_RESOURCE_LIST translated = BuildResourceList(resources);
    IO_STATUS_BLOCK result = SendPnp(node.pdo, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION s) {
        s->Parameters.StartDevice.AllocatedResources = raw;
        s->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
    });
    if (raw != nullptr)
        ExFreePool(raw);
    if (translated != nullptr)
        ExFreePool(translated);
    return result;
}

// Before a surprise removal: the stack as it is now, referenced, so that its objects stay
// readable until the remove has been sent.
void PnpManager::Impl::HoldStack(Node& node)
{
    std::vector<PDEVICE_OBJECT> stack;
    // Walks upward from the PDO through AttachedDevice. Each object is referenced before it is
    // recorded, so one entry in `held` stands for one reference to be dropped.
    for (PDEVICE_OBJECT d = node.pdo; d != nullptr; d = d->AttachedDevice) {
        ObfReferenceObject(d);
        stack.push_back(d);
    }
    Update([&] {
        // References from an earlier surprise removal are carried over rather than overwritten. An
        // object held twice is then listed twice, and AfterRemove or Forget drops it twice.
        for (PDEVICE_OBJECT d : node.held)
            stack.push_back(d);
        node.held = std::move(stack);
    });
}

namespace {

// The state a step leaves the node in, given the stack's answer (under lock).
void ApplyStep(Node& node, PnpStep step, NTSTATUS status)
{
    bool ok = NT_SUCCESS(status);
    node.lastStatus = status;
    switch (step) {
    case PnpStep::Start:
        node.state = ok ? PnpDeviceState::Started : PnpDeviceState::StartFailed;
        break;
    case PnpStep::QueryStop:
    case PnpStep::QueryRemove:
        if (ok) {
            // Remembered so that a cancel can restore it: a Started device that agrees to a remove
            // query becomes QueryRemoved and returns to Started on the cancel. A refused query
            // changes no state, and the cancel that follows it finds nothing to undo.
            node.beforeQuery = node.state;
            node.state = step == PnpStep::QueryStop ? PnpDeviceState::QueryStopped : PnpDeviceState::QueryRemoved;
        }
        break;
    case PnpStep::CancelStop:
        if (node.state == PnpDeviceState::QueryStopped)
            node.state = node.beforeQuery;
        break;
    case PnpStep::CancelRemove:
        if (node.state == PnpDeviceState::QueryRemoved)
            node.state = node.beforeQuery;
        break;
    case PnpStep::Stop:
        if (ok)
            node.state = PnpDeviceState::Stopped;
        break;
    case PnpStep::SurpriseRemoval:
        // Set whatever the stack answered, because the hardware is gone either way. This state is
        // what makes SendRemovesDue consider the node.
        node.state = PnpDeviceState::SurpriseRemoved;
        break;
    // The final state is left to AfterRemove, which has to tell a node whose start failed from one
    // removed in the ordinary way.
    case PnpStep::Remove:
        break;
    }
}

}  // namespace

// The common path for state-changing requests: send, report a forbidden failure, record the new
// state. After a Remove, `node` may have been destroyed, so callers must rely on the returned
// status block alone.
IO_STATUS_BLOCK PnpManager::Impl::Step(Node& node, PnpStep step)
{
    // Named before the request: a remove takes the stack away.
    std::string driverName = DriverNameOf(io::TopOfStack(node.pdo));

    if (step == PnpStep::SurpriseRemoval)
        HoldStack(node);
    // A start goes through SendStart because it carries resource lists; the other steps need no
    // parameters, hence the empty function.
    IO_STATUS_BLOCK result = step == PnpStep::Start ? SendStart(node) : SendPnp(node.pdo, MinorOf(step), {});

    if (MustSucceed(step) && !NT_SUCCESS(result.Status))
        ReportFinding("pnp-must-succeed", std::string(PnpStepName(step)) + " failed with status " +
                                              Hex32(ULONG(result.Status)) + " in the stack of '" +
                                              ToUtf8(node.instancePath) + "' (top driver '" + driverName +
                                              "'): a driver may not fail it");

    Update([&] { ApplyStep(node, step, result.Status); });
    if (step == PnpStep::Remove)
        AfterRemove(node);      // may forget the node
    return result;
}

void PnpManager::Impl::TearDown(Node& node)
{
    Step(node, PnpStep::Remove);
}

void PnpManager::Impl::AfterRemove(Node& node)
{
    // The references are moved out under the lock and dropped outside it, as dropping the last one
    // may free the object.
    std::vector<PDEVICE_OBJECT> held;
    Update([&] {
        held = std::move(node.held);
        node.held.clear();
        // Both are cleared before UnloadUnused runs. If the node still named its driver, the
        // driver would count as used and stay loaded.
        node.fdo = nullptr;
        node.driver = nullptr;
        // StartFailed outlives the remove that follows a failed start, so someone looking at the
        // node later can still see why it has no stack.
        if (node.state != PnpDeviceState::StartFailed)
            node.state = PnpDeviceState::Removed;
    });
    for (PDEVICE_OBJECT d : held)
        ObfDereferenceObject(d);
    UnloadUnused();
    // A device that is still plugged in keeps its node, in Removed or StartFailed, along with the
    // PDO reference. For one that has gone, nothing remains to track, and `node` is invalid after
    // this call.
    if (!node.present)
        Forget(node);
}

void PnpManager::Impl::Depart(Node& node)
{
    if (node.state == PnpDeviceState::SurpriseRemoved)
        return;                         // its remove follows the last close
    if (HasStack(node)) {
        Step(node, PnpStep::SurpriseRemoval);
        // With no file open, the remove follows immediately. Otherwise the node stays
        // SurpriseRemoved, and the queue's poll or WaitIdle tries again later.
        SendRemovesDue();
        return;
    }
    // No stack any more (or never one): the remove lets the bus delete its PDO.
    Step(node, PnpStep::Remove);
}

bool PnpManager::Impl::AwaitingClose() const
{
    // This is the queue's question whether to poll. A close posts no work item here, so while a
    // node is in this state the thread must keep looking at the open counts.
    std::lock_guard<std::mutex> guard(lock);
    return std::any_of(nodes.begin(), nodes.end(),
                       [](const auto& node) { return node->state == PnpDeviceState::SurpriseRemoved; });
}

// A surprise-removed stack gets its remove once no file is open on any object it had (a file
// opened through the device interface counts on the PDO, one opened by a device's name on that
// device: DEVICE_OBJECT.ReferenceCount).  The manager's references keep the objects readable.
void PnpManager::Impl::SendRemovesDue()
{
    // PDOs are collected instead of Node pointers because a remove can forget its node and build a
    // waiting one, which changes the list. Each PDO is looked up again before its step, and one
    // that has disappeared is skipped.
    std::vector<PDEVICE_OBJECT> due;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& node : nodes) {
            if (node->state != PnpDeviceState::SurpriseRemoved)
                continue;
            bool open = std::any_of(node->held.begin(), node->held.end(),
                                    [](PDEVICE_OBJECT d) { return d->ReferenceCount > 0; });
            if (!open)
                due.push_back(node->pdo);
        }
    }
    for (PDEVICE_OBJECT pdo : due)
        if (Node* node = NodeOf(pdo))
            Step(*node, PnpStep::Remove);
}

// A driver the manager loaded goes once no node uses it and it has no device object left.
void PnpManager::Impl::UnloadUnused()
{
    std::vector<PDRIVER_OBJECT> unused;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (PDRIVER_OBJECT driver : loaded) {
            bool used = std::any_of(nodes.begin(), nodes.end(), [driver](const auto& node) {
                return node->driver == driver;
            });
            // DeviceObject heads the driver's list of devices, so a driver that still has a
            // control device of its own stays loaded even when no node uses it.
            if (!used && driver->DeviceObject == nullptr)
                unused.push_back(driver);
        }
        // Taken off the list before the unload, while the lock is held, so that a later pass
        // cannot choose the same driver again. The unload itself runs driver code and so happens
        // outside the lock.
        for (PDRIVER_OBJECT driver : unused)
            loaded.erase(std::remove(loaded.begin(), loaded.end(), driver), loaded.end());
    }
    for (PDRIVER_OBJECT driver : unused)
        machine.UnloadDriver(driver);
}

void PnpManager::Impl::Forget(Node& node)
{
    // Both values are copied first because the erase below destroys the node that `node` refers
    // to. The PDO reference that came with the bus's relations is dropped last.
    PDEVICE_OBJECT pdo = node.pdo;
    const std::u16string path = node.instancePath;
    std::vector<PDEVICE_OBJECT> held;
    Update([&] {
        held = std::move(node.held);
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.get() == &node; }),
                    nodes.end());
    });
    for (PDEVICE_OBJECT d : held)
        ObfDereferenceObject(d);
    ObfDereferenceObject(pdo);

    // A node that waited for this one's instance path is built now.
    Node* waiting = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The earliest arrival with this path is chosen. For a device that was pulled and plugged
        // back in while a handle was open, the old node goes here and the new one, Pending until
        // now, gets its driver.
        for (const auto& n : nodes)
            if (n->state == PnpDeviceState::Pending && n->present && SameId(n->instancePath, path)) {
                waiting = n.get();
                break;
            }
    }
    if (waiting != nullptr && !shutDown)
        Build(*waiting);
}

// ================================================================== the interface

PnpManager::PnpManager(Machine& machine) : impl_(std::make_unique<Impl>(machine))
{
    impl_->self = this;
    // The callbacks capture this raw pointer. It stays good because Shutdown clears the hook and
    // stops both queues before the manager, and Impl with it, is deleted.
    Impl* impl = impl_.get();
    impl_->pnpQueue = std::make_unique<WorkQueue>(
        "pnp manager", [impl] { return impl->AwaitingClose(); },
        [impl] {
            impl->SendRemovesDue();
            impl->UnloadUnused();
        });
    impl_->powerQueue = std::make_unique<WorkQueue>("power manager", nullptr, nullptr);
    io::SetInvalidateRelationsHook([impl](PDEVICE_OBJECT bus, DEVICE_RELATION_TYPE type) {
        if (type != BusRelations)
            return;         // only bus relations change the tree; the others are asked for, not reported
        {
            std::lock_guard<std::mutex> guard(impl->lock);
            // Several invalidations of one bus before its query collapse into a single item. A bus
            // already in the list will be queried anyway, and its answer will include the newest
            // change.
            if (impl->shutDown ||
                std::find(impl->pendingBuses.begin(), impl->pendingBuses.end(), bus) != impl->pendingBuses.end())
                return;
            impl->pendingBuses.push_back(bus);
        }
        impl->pnpQueue->Post([impl, bus] {
            {
                std::lock_guard<std::mutex> guard(impl->lock);
                // Removed from the list before the query, not after it. A change reported while
                // Enumerate is running then queues a further query instead of being lost.
                impl->pendingBuses.erase(std::remove(impl->pendingBuses.begin(), impl->pendingBuses.end(), bus),
                                         impl->pendingBuses.end());
            }
            impl->Enumerate(bus);
        });
    });
}

PnpManager::~PnpManager() = default;

PnpManager& PnpManager::Attach(Machine& machine)
{
    // A second call returns the same manager. It must come from new, because Shutdown ends with
    // `delete this`.
    if (PnpManager* existing = machine.Find<PnpManager>())
        return *existing;
    auto* manager = new PnpManager(machine);
    machine.AddSubsystem(manager);
    return *manager;
}

PnpManager& PnpManager::Get()
{
    PnpManager* manager = Find();
    if (manager == nullptr)
        Fatal("pnp-manager", "Plug and Play manager: none is attached to the running machine");
    return *manager;
}

PnpManager* PnpManager::Find()
{
    // Running is tested first, so that Current is asked only when there is a machine. Get turns
    // the null result into a fatal error; Find leaves it to the caller.
    return Machine::Running() ? Machine::Current().Find<PnpManager>() : nullptr;
}

void PnpManager::AddDriver(std::u16string hardwareId, std::u16string driverName, PDRIVER_INITIALIZE entry)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // This only records the entry. A node that already found no driver is not built again here, so
    // drivers should be added before their devices arrive.
    impl_->models.push_back({std::move(hardwareId), std::move(driverName), entry});
}

void PnpManager::SetResources(const std::u16string& hardwareId, PnpResources resources)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (auto& [id, r] : impl_->resourcesById)
        if (SameId(id, hardwareId)) {
            // Replaces the earlier setting for this ID. The new resources reach a device at its
            // next start; one that is running keeps what it was given until it is rebalanced.
            r = std::move(resources);
            return;
        }
    impl_->resourcesById.emplace_back(hardwareId, std::move(resources));
}

void PnpManager::SetResources(PDEVICE_OBJECT pdo, PnpResources resources)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (Node* node = impl_->NodeOf(pdo))
        node->resources = std::move(resources);
    else
        ReportFinding("pnp-no-device", "SetResources for a PDO the Plug and Play manager does not know");
}

std::optional<PnpDeviceInfo> PnpManager::Device(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (const Node* node = impl_->NodeOf(pdo))
        return Snapshot(*node);
    return std::nullopt;
}

std::optional<PnpDeviceInfo> PnpManager::DeviceWithHardwareId(const std::u16string& hardwareId) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Searched from the newest arrival back. While a replugged device's old node still lingers,
    // the caller gets the new one.
    for (auto it = impl_->nodes.rbegin(); it != impl_->nodes.rend(); ++it)
        for (const std::u16string& id : (*it)->hardwareIds)
            if (SameId(id, hardwareId))
                return Snapshot(**it);
    return std::nullopt;
}

std::vector<PnpDeviceInfo> PnpManager::Devices() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    std::vector<PnpDeviceInfo> all;
    for (const auto& node : impl_->nodes)
        all.push_back(Snapshot(*node));
    return all;
}

void PnpManager::WaitIdle()
{
    impl_->pnpQueue->RunUntilIdle([this] {
        impl_->SendRemovesDue();
        impl_->UnloadUnused();
        std::lock_guard<std::mutex> guard(impl_->lock);
        // A device that waits for its last close does not hold this up: the remove was tried
        // above, and if a file is still open the wait ends with the node in SurpriseRemoved. The
        // lock is taken after those calls because they take it themselves.
        return impl_->pendingBuses.empty();
    });
}

namespace {

// Waits on the kernel clock until condition() holds (checked under lock); false at the deadline.
bool WaitFor(PnpManager::Impl& impl, uint64_t timeoutMs, const std::function<bool()>& condition)
{
    PnpManager::Impl::Waiter waiter{&condition, {}};
    KeInitializeEvent(&waiter.met, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> guard(impl.lock);
        // Check and registration happen under one hold of the lock, so a change cannot slip in
        // between them and leave the waiter asleep.
        if (condition())
            return true;
        impl.waiters.push_back(&waiter);
    }
    LARGE_INTEGER timeout;
    const bool forever = timeoutMs >= uint64_t(INT64_MAX / 10000);
    // Negative kernel timeouts are relative and count units of 100 ns, so 250 ms becomes -2500000.
    // From INT64_MAX / 10000 ms on, the product could overflow, and the wait has no deadline at
    // all; a timeout of 0 just polls.
    timeout.QuadPart = forever ? 0 : -int64_t(timeoutMs) * 10000;
    KeWaitForSingleObject(&waiter.met, Executive, KernelMode, FALSE, forever ? nullptr : &timeout);
    std::lock_guard<std::mutex> guard(impl.lock);
    // The waiter lives on this thread's stack, so it must leave the list under the lock before the
    // function returns. The condition is then judged afresh: a change that came right at the
    // deadline still counts as success.
    std::erase(impl.waiters, &waiter);
    return condition();
}

}  // namespace

bool PnpManager::WaitForState(PDEVICE_OBJECT pdo, PnpDeviceState state, uint64_t timeoutMs)
{
    return WaitFor(*impl_, timeoutMs, [&] {
        const Node* node = impl_->NodeOf(pdo);
        // An unknown PDO counts as not yet in the state rather than as an error, so the wait may
        // begin before the manager has the node.
        return node != nullptr && node->state == state;
    });
}

bool PnpManager::WaitForGone(PDEVICE_OBJECT pdo, uint64_t timeoutMs)
{
    // The PDO is compared and not dereferenced, so its object may already be deleted. One the
    // manager does not know gives true at once.
    return WaitFor(*impl_, timeoutMs, [&] { return impl_->NodeOf(pdo) == nullptr; });
}

NTSTATUS PnpManager::Remove(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    impl_->pnpQueue->Run([&] {
        Node* node = impl_->NodeOf(pdo);
        if (node == nullptr)
            return;
        // The caller gets the query's answer. On a refusal, the cancel tells those drivers in the
        // stack that had already agreed to carry on.
        status = impl_->Step(*node, PnpStep::QueryRemove).Status;
        if (NT_SUCCESS(status))
            impl_->Step(*node, PnpStep::Remove);
        else
            impl_->Step(*node, PnpStep::CancelRemove);
    });
    return status;
}

NTSTATUS PnpManager::Rebalance(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    impl_->pnpQueue->Run([&] {
        Node* node = impl_->NodeOf(pdo);
        if (node == nullptr)
            return;
        status = impl_->Step(*node, PnpStep::QueryStop).Status;
        if (!NT_SUCCESS(status)) {
            impl_->Step(*node, PnpStep::CancelStop);
            return;
        }
        // From here on the result is that of the restart, in which the device is given its
        // resources afresh, including those set since its last start. If the restart fails, the
        // stack is removed and the node stays StartFailed.
        impl_->Step(*node, PnpStep::Stop);
        status = impl_->StartAndQuery(*node);
        if (!NT_SUCCESS(status))
            impl_->TearDown(*node);
    });
    return status;
}

IO_STATUS_BLOCK PnpManager::Request(PDEVICE_OBJECT pdo, PnpStep step)
{
    IO_STATUS_BLOCK result{};
    result.Status = STATUS_NO_SUCH_DEVICE;
    // Sends the one step as asked, without the queries or cancels that Remove and Rebalance put
    // around theirs; the order is the caller's business. An unknown PDO gives
    // STATUS_NO_SUCH_DEVICE.
    impl_->pnpQueue->Run([&] {
        if (Node* node = impl_->NodeOf(pdo))
            result = impl_->Step(*node, step);
    });
    return result;
}

IO_STATUS_BLOCK PnpManager::Send(PDEVICE_OBJECT pdo, const std::function<void(PIO_STACK_LOCATION)>& prepare)
{
    IO_STATUS_BLOCK result{};
    impl_->pnpQueue->Run([&] {
        // Bypasses Step, so the node's state and last status do not follow the request, and the
        // PDO need not belong to a node. The major function is set first; `prepare` fills in the
        // minor one and the parameters.
        result = io::SendSynchronousRequest(pdo, STATUS_NOT_SUPPORTED, [&](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = IRP_MJ_PNP;
            prepare(stack);
        });
    });
    return result;
}

void PnpManager::Shutdown()
{
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (impl_->shutDown)
            return;
        // Set before the queue's last work: it makes the hook ignore new invalidations and keeps
        // Forget from building a waiting node while the others are being taken down.
        impl_->shutDown = true;
    }
    io::SetInvalidateRelationsHook(nullptr);

    // The machine goes down: every stack still standing is removed, newest first, and the
    // drivers the manager loaded are unloaded.  The nodes' references go with them.
    impl_->pnpQueue->Run([this] {
        Impl& impl = *impl_;
        // The search starts over after each remove, as a step can erase nodes from the list. It
        // comes to an end because AfterRemove clears fdo and the SurpriseRemoved state, so a node
        // is not picked twice.
        for (;;) {
            Node* node = nullptr;
            {
                std::lock_guard<std::mutex> guard(impl.lock);
                for (auto it = impl.nodes.rbegin(); it != impl.nodes.rend(); ++it)
                    if (HasStack(**it) || (*it)->state == PnpDeviceState::SurpriseRemoved) {
                        node = it->get();
                        break;
                    }
            }
            if (node == nullptr)
                break;
            impl.Step(*node, PnpStep::Remove);
        }
        // What is left has no stack, and just its PDO reference has to be given back. Forget
        // erases the node it is given, so the list shrinks with each round.
        while (!impl.nodes.empty())
            impl.Forget(*impl.nodes.back());
        std::vector<PDRIVER_OBJECT> loaded;
        {
            std::lock_guard<std::mutex> guard(impl.lock);
            // Drivers that UnloadUnused kept because they still own a device object are unloaded
            // now regardless.
            loaded.swap(impl.loaded);
        }
        for (PDRIVER_OBJECT driver : loaded)
            impl.machine.UnloadDriver(driver);
    });
    // Stopped from the calling thread and not from within the item above, since Stop ends the
    // thread that runs the items.
    impl_->pnpQueue->Stop();
    impl_->powerQueue->Stop();

    // The manager lives as long as its machine's subsystems: it goes with its shutdown.
    impl_->machine.RemoveSubsystem(this);
    // The last statement: no member may be touched after it, and pointers or references from
    // Attach, Get and Find are invalid from here on.
    delete this;
}

}  // namespace standin
