// bus.h - the virtual USB bus for Wine: a root-enumerated bus driver whose children are the
// simulated devices of hardware/, answered as a USB hub answers its devices' drivers.
//
// Three kinds of device object: the bus's FDO on the root device Wine's Plug and Play manager
// made from our INF, one PDO per arrival of a device (a device that re-enumerates, after a port
// cycle or a detach, comes back as a new PDO), and the control device the test program opens.
// One mutex (BusState::lock) guards every port and child record; the device models take their
// own lock inside, so they are called with it held or not as is convenient.
#pragma once

#include "dfudevice.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ntddk.h>
#include <usb.h>
#include <usbioctl.h>

namespace virtusb {

enum class ObjectKind { Bus, Child, Control };

struct Port;

// One arrival of a device: what the hub learnt at its enumeration, and its state since.
struct Child {
    Port*          port = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string deviceId;        // USB\VID_xxxx&PID_xxxx
    std::u16string instanceId;      // the serial number, PORT_nnnn without a usable one
    std::u16string product;         // the product string, the device's text
    uint16_t       bcdDevice = 0;
    std::vector<uint8_t> configuration;     // the whole configuration descriptor
    uint8_t        deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
    bool present = true;            // on the bus; false once it left (unplug, cycle, detach)
    bool reported = false;          // in a BusRelations answer at least once
    bool started = false;
    bool removed = false;           // IRP_MN_REMOVE_DEVICE came
    bool deleted = false;
    uint8_t configurationValue = 0; // selected by the driver, restored after a port reset
    std::vector<PIRP> pending;      // transfers the device does not answer, until cancelled
};

struct Port {
    ULONG number = 0;
    std::unique_ptr<hw::DfuDevice> device;  // the model, for the bus's life
    bool   unplugged = false;               // the device has left for good
    Child* current = nullptr;               // the present child, null between two arrivals
    ULONG arrivals = 0, removals = 0;
};

struct BusState {
    std::mutex lock;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lowerDevice = nullptr;
    PDEVICE_OBJECT rootPdo = nullptr;
    PDEVICE_OBJECT control = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    std::vector<std::unique_ptr<Port>> ports;
    std::vector<std::unique_ptr<Child>> children;   // every arrival, kept until its PDO is deleted
    ULONG nextPdo = 0;
};

// The device extension of every object of the bus: what it is, and its child for a PDO.
struct Extension {
    ObjectKind kind;
    Child*     child;
};

extern BusState* g_bus;

// ---- child.cpp: the hub's side
uint64_t NowMs();
NTSTATUS Arrive(Port& port);                        // enumerates the port's device as a new child
void     Depart(Child& child);                        // the child leaves the bus now
void     ScheduleUnplug(Child& child);                // ... and from a thread of its own
NTSTATUS ChildPnp(Child& child, PIRP irp);
NTSTATUS ChildInternalControl(Child& child, PIRP irp);
void     InvalidateBus();
inline constexpr ULONG kStaysGone = 0xFFFFFFFF;

// ---- mend.cpp
void MendPlatformRoutines();

// ---- debug.cpp
void     StartDebugCapture();
NTSTATUS TakeDebugOutput(PIRP irp);

}  // namespace virtusb
