// pnpint.h - the Plug and Play and power managers' private records, shared by platform/pnp only.
#pragma once

#include <platform/pnp.h>

#include "kernel/io.h"
#include "kernel/ki.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace standin::pnp {

// Pool tag of the manager's own blocks (resource lists handed to a start), "PnpM".
constexpr ULONG kPnpPoolTag = 0x4D706E50;

// A queue of work run one item at a time by one kernel thread of the machine.  Items posted
// from any thread (at up to DISPATCH_LEVEL); Run posts and waits through the kernel.
class WorkQueue {
public:
    WorkQueue(std::string name, std::function<bool()> pollWanted, std::function<void()> poll);
    ~WorkQueue();
    void Post(std::function<void()> item);
    void Run(const std::function<void()>& item);       // the caller waits; never on the queue's thread
    // Runs item until it returns true with nothing queued behind it; the caller waits.
    void RunUntilIdle(const std::function<bool()>& item);
    bool Idle();                                        // nothing queued, nothing running
    bool OnQueueThread() const;
    void Stop();                                        // runs what is queued, then ends the thread

private:
    // Posts an item that sets `done` when it is over and waits for it (a finding, and no wait,
    // when the thread has stopped).
    void PostAndWait(const std::function<void()>& item, KEVENT& done);

    void Body();
    std::string name_;
    std::function<bool()> pollWanted_;  // under no lock: the queue's thread asks between items
    std::function<void()> poll_;
    std::mutex lock_;
    std::deque<std::function<void()>> items_;
    bool running_ = false;
    bool stopping_ = false;
    KEVENT wake_;                       // synchronization event: work arrived or stop
    PKTHREAD thread_ = nullptr;
};

// A device node.  Written by the manager's thread only (under Impl::lock, so that snapshots
// taken by other threads are whole); the manager's thread reads it without the lock.
struct Node {
    PDEVICE_OBJECT pdo = nullptr;           // referenced (the reference the bus's relations gave)
    PDEVICE_OBJECT bus = nullptr;
    std::vector<std::u16string> hardwareIds;
    std::u16string instancePath;
    PnpDeviceState state = PnpDeviceState::NoDriver;
    PnpDeviceState beforeQuery = PnpDeviceState::NoDriver;    // what a cancel returns to
    bool           present = true;
    NTSTATUS       lastStatus = STATUS_SUCCESS;
    std::optional<DEVICE_CAPABILITIES> capabilities;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::optional<PnpResources> resources;  // set for this node; else by hardware ID; else none
    // After a surprise removal: every device object of the stack then, referenced, until the
    // remove has been sent.
    std::vector<PDEVICE_OBJECT> held;
};

}  // namespace standin::pnp

namespace standin {

struct PnpManager::Impl {
    explicit Impl(Machine& m) : machine(m) {}

    Machine&    machine;
    PnpManager* self = nullptr;

    mutable std::mutex lock;                // guards what follows, never held across a request
    std::vector<std::unique_ptr<pnp::Node>> nodes;     // in order of arrival
    struct Model {
        std::u16string     hardwareId;
        std::u16string     driverName;
        PDRIVER_INITIALIZE entry;
    };
    std::vector<Model> models;
    std::vector<std::pair<std::u16string, PnpResources>> resourcesById;
    std::vector<PDRIVER_OBJECT> loaded;     // drivers the manager loaded and has not unloaded
    std::vector<PDEVICE_OBJECT> pendingBuses;   // relations reported, not yet queried
    // Threads waiting for a state of the nodes: each one's event is set at the change of a node
    // that gives it what it waits for, so that a waiter is woken once, not at every change.
    struct Waiter {
        const std::function<bool()>* condition;     // checked under lock
        KEVENT met;                                 // notification
    };
    std::vector<Waiter*> waiters;
    unsigned    unnamedPaths = 0;           // instance paths made up for PDOs that give no IDs
    bool        shutDown = false;

    std::unique_ptr<pnp::WorkQueue> pnpQueue;
    std::unique_ptr<pnp::WorkQueue> powerQueue;

    // ---- on the Plug and Play thread (pnpmgr.cpp)
    void Enumerate(PDEVICE_OBJECT bus);
    void Arrive(pnp::Node& node);
    void Build(pnp::Node& node);
    void Depart(pnp::Node& node);
    IO_STATUS_BLOCK Step(pnp::Node& node, PnpStep step);
    IO_STATUS_BLOCK SendStart(pnp::Node& node);
    PnpResources ResourcesFor(const pnp::Node& node) const;
    void HoldStack(pnp::Node& node);
    NTSTATUS StartAndQuery(pnp::Node& node);
    void TearDown(pnp::Node& node);
    void AfterRemove(pnp::Node& node);
    bool AwaitingClose() const;
    void SendRemovesDue();
    void UnloadUnused();
    void Forget(pnp::Node& node);
    pnp::Node* NodeOf(PDEVICE_OBJECT pdo) const;
    void Changed();                         // under lock
    template <class F> void Update(F&& f)
    {
        std::lock_guard<std::mutex> guard(lock);
        f();
        Changed();
    }
};

}  // namespace standin
