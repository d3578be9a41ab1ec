// usbbus.h - the stand-in's USB bus: one hub with ports 1..N that hold simulated devices.
//
// This is the stand-in's own C++ interface, for tests and tools; drivers never see it.  They see
// the hub driver's physical device objects (one per device on a port) and talk to them as a USB
// client driver talks to the platform's bus driver: IRP_MJ_INTERNAL_DEVICE_CONTROL with
// IOCTL_INTERNAL_USB_SUBMIT_URB and the port requests.
//
// The hub is a driver of the machine (\Driver\usbhub) with one functional device object.  An
// arrival (Plug, a port cycle, a device that comes back by itself) enumerates the device as a hub
// does (bus reset, SET_ADDRESS, the device and configuration descriptors, the product string),
// creates a PDO and reports it with IoInvalidateDeviceRelations(HubFdo(), BusRelations); the Plug
// and Play manager then queries the hub FDO's bus relations and builds the stack.  A departure
// (Unplug, a cycle, a personality change at a reset, a device that leaves by itself) fails every
// request in flight with the device-gone status and reports the relations again; the manager then
// surprise-removes and removes the stack, and the PDO is deleted at its removal.
//
// Enumeration takes no kernel time.  The PDO answers as a bus driver does: IRP_MN_QUERY_ID with
// the device ID USB\VID_xxxx&PID_xxxx, the hardware IDs ...&REV_xxxx and the device ID, the
// compatible IDs of the class triple (the device's, else its one interface's, else those of a
// composite device), the instance ID from the serial number (PORT_nnnn without a usable one);
// IRP_MN_QUERY_DEVICE_TEXT with the product string ("USB Device" without one) and
// "Port_#nnnn.Hub_#0001"; IRP_MN_QUERY_CAPABILITIES from UsbPortCapabilities; its own
// TargetDeviceRelation.  Every string and relations block comes from pool; the manager frees it
// and dereferences the objects named.  Start, stop, the queries and cancellations of a stop or a
// removal, and a surprise removal succeed; what is not named here completes with the status the
// request came with.  A removal deletes the PDO of a departed device as soon as nothing is
// attached to it any more (the function driver detaches after its remove came back); a device
// still present keeps its PDO, unconfigured.  Power: PoStartNextPowerIrp, success for set and
// query power, STATUS_NOT_SUPPORTED for the rest (no wake capability).
//
// Statuses the bus reports, as URB status / request status:
//   success                          USBD_STATUS_SUCCESS / STATUS_SUCCESS
//   stall (a STALL handshake)        USBD_STATUS_STALL_PID / STATUS_UNSUCCESSFUL
//   transfer on a halted pipe        USBD_STATUS_ENDPOINT_HALTED / STATUS_UNSUCCESSFUL
//   short bulk/interrupt IN without USBD_SHORT_TRANSFER_OK
//                                    USBD_STATUS_ERROR_SHORT_TRANSFER / STATUS_UNSUCCESSFUL
//   unknown or stale pipe handle     USBD_STATUS_INVALID_PIPE_HANDLE / STATUS_INVALID_PARAMETER
//   malformed URB or descriptor      USBD_STATUS_INVALID_PARAMETER / STATUS_INVALID_PARAMETER
//   cancelled (IoCancelIrp, abort)   USBD_STATUS_CANCELED / STATUS_CANCELLED
//   device gone (unplugged, left)    USBD_STATUS_DEVICE_GONE / STATUS_DEVICE_NOT_CONNECTED
//   function the stand-in lacks      USBD_STATUS_INVALID_URB_FUNCTION / STATUS_NOT_IMPLEMENTED,
//                                    and a "usb-not-implemented" finding
// Control transfers always accept a short IN data stage.  TransferBufferLength is always the
// number of bytes actually moved, on failure too.  What a driver does wrong (Hdr.Length below its
// layout's size, a NULL transfer buffer with a length, an MDL, a URB above DISPATCH_LEVEL, a port
// reset or cycle above PASSIVE_LEVEL) fails the request and is a "usb-urb" finding.
//
// Timing, on the kernel clock: a control transfer takes the frames the bus needs (full speed: at
// most 13 transactions of up to 64 bytes per 1 ms frame; high speed: 31 per 125 us microframe;
// the setup and status stages count as one transaction each), bulk transfers 19 (full speed) or
// 13 (high speed, 512 bytes) packets per (micro)frame, then the device's delayMs.  A transfer
// ends at the end of its last (micro)frame.  Transfers on one endpoint run one after another; a
// transfer the device never answers holds its endpoint until it is cancelled.  Frame number and
// frame length requests (1 ms frames counted from boot, 12000 bit times) and ABORT_PIPE complete
// at once; port requests take a frame of the hub's own pipe, a reset 20 ms (USB 2.0, 7.1.7.5),
// after which the hub restores the device's address and configuration, and a cycled device
// arrives again 100 ms after the cycle completed.  A pipe's MaximumTransferSize is not enforced
// (Windows XP's way).
#pragma once

#include <platform/machine.h>
#include <usbdi.h>

#include <platform/usbdevice.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace standin {

// How a port's PDO completes what it is sent.
enum class UsbCompletion {
    // Pended, and completed later from the port's worker thread at DISPATCH_LEVEL when the bus
    // time and the device's delay have passed, as real hardware does.  The default.
    Deferred,
    // Completed inside the dispatch routine, without pending and without charging kernel time.
    // A transfer the device never answers, or one queued behind such a transfer, still pends.
    AtOnce,
};

// What a PDO answers to IRP_MN_QUERY_CAPABILITIES: every field of record but Size and Version is
// copied into the request's record, which is then completed with status.  The default is that of
// a hub's port: removable, UniqueID when the device has a serial number, Address and UINumber the
// port number, D0 in the working state and D3 in every sleeping state, and SurpriseRemovalOK
// clear, as a hub leaves it.
struct UsbPortCapabilities {
    DEVICE_CAPABILITIES record{};
    NTSTATUS status = STATUS_SUCCESS;
};

// A request the bus fails without sending anything to the device, for tests of error paths.
struct UsbRequestFault {
    ULONG ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    std::optional<USHORT> urbFunction;      // IOCTL_INTERNAL_USB_SUBMIT_URB only; empty: any URB
    uint32_t    skip = 0;                   // matching requests let through before the first failure
    uint32_t    times = 1;                  // matching requests failed after those; UINT32_MAX: all
    NTSTATUS    status = STATUS_UNSUCCESSFUL;
    USBD_STATUS usbdStatus = USBD_STATUS_REQUEST_FAILED;
};

// One request as the bus sees it, at submit and again at completion.  Requests of the hub itself
// (enumeration, restoring a configuration after a reset) appear with irp == nullptr.
struct UsbRequestEvent {
    enum class Phase { Submit, Complete };
    Phase          phase = Phase::Submit;
    uint64_t       id = 0;              // the same at submit and completion, unique on the bus
    unsigned       port = 0;
    PDEVICE_OBJECT pdo = nullptr;
    PIRP           irp = nullptr;
    ULONG          ioControlCode = 0;   // IOCTL_INTERNAL_USB_*, 0 for the hub's own transfers
    PURB           urb = nullptr;       // IOCTL_INTERNAL_USB_SUBMIT_URB only
    USHORT         function = 0;        // the URB's function
    bool           hasSetup = false;    // a control transfer: setup holds its SETUP packet
    hw::SetupPacket setup{};
    uint8_t        address = 0;         // the device's address on the bus (0 before SET_ADDRESS)
    uint8_t        endpoint = 0;        // bulk/interrupt transfers: the endpoint address
    USBD_PIPE_TYPE pipeType = UsbdPipeTypeControl;  // bulk/interrupt transfers: the pipe's type
    const uint8_t* data = nullptr;      // the data stage (OUT at submit, IN at completion), valid during the call
    uint32_t       length = 0;          // submit: bytes asked for; completion: bytes moved
    NTSTATUS       status = STATUS_PENDING;         // completion only
    USBD_STATUS    usbdStatus = USBD_STATUS_PENDING;// completion only
    uint64_t       submitTime = 0;      // kernel clock, 100 ns since boot (KeQueryInterruptTime)
    uint64_t       completeTime = 0;    // completion only
    uint64_t       hostNs = 0;          // host steady clock at this event, for benchmarks
};

class UsbBus : public Subsystem {
public:
    static constexpr unsigned kDefaultPorts = 4;

    // Loads the hub driver on the running machine and registers the bus as a subsystem; the
    // machine must have a Plug and Play manager (or a test standing in for it) that hooks
    // IoInvalidateDeviceRelations.  A second Attach returns the bus already there.
    static UsbBus& Attach(Machine& machine, unsigned ports = kDefaultPorts);
    static UsbBus& Get();               // the bus of the running machine; a bug check when none
    static UsbBus* Find();              // the same, or nullptr

    unsigned       PortCount() const;
    PDRIVER_OBJECT HubDriver() const;
    PDEVICE_OBJECT HubFdo() const;

    // ---- devices on ports
    // Connects a device to a port (0: the first free one) and enumerates it; returns the port.
    // A device that fails enumeration leaves its port connected but not enabled, without a PDO.
    // Plugging into an occupied port is a bug check.
    unsigned Plug(std::shared_ptr<hw::UsbDevice> device, unsigned port = 0);
    // Disconnects the port's device by surprise.  Nothing on the port is a bug check.
    void     Unplug(unsigned port);
    std::shared_ptr<hw::UsbDevice> Device(unsigned port) const;  // nullptr: nothing connected
    // The PDO of the device's current arrival, or nullptr (nothing connected, not enumerated, or
    // between a departure and the next arrival).
    PDEVICE_OBJECT Pdo(unsigned port) const;
    unsigned       PortOf(PDEVICE_OBJECT pdo) const;             // 0: not a PDO of this bus
    uint32_t       Arrivals(unsigned port) const;                // enumerations since boot
    // Waits on the kernel clock until the port has had more than arrivalsSeen arrivals and has a
    // PDO; false when timeoutMs passes first.
    bool           WaitForArrival(unsigned port, uint32_t arrivalsSeen, uint64_t timeoutMs);

    // ---- per-port behaviour for tests
    void SetCompletion(unsigned port, UsbCompletion mode);
    UsbCompletion Completion(unsigned port) const;
    void SetCapabilities(unsigned port, const UsbPortCapabilities& capabilities);
    UsbPortCapabilities Capabilities(unsigned port) const;       // the record in force
    // What IOCTL_INTERNAL_USB_GET_PORT_STATUS reports (USBD_PORT_ENABLED, USBD_PORT_CONNECTED).
    // By default the port's own state.  Forced bits hold until the next reset of the port (a
    // reset enables a connected port, as a hub's does), or for good with holdAcrossReset.
    void  ForcePortStatus(unsigned port, ULONG bits, bool holdAcrossReset = false);
    void  ClearForcedPortStatus(unsigned port);
    ULONG PortStatus(unsigned port) const;
    void  AddRequestFault(unsigned port, const UsbRequestFault& fault);
    void  ClearRequestFaults(unsigned port);

    // ---- watching the traffic
    // Called for every request of every port at submit and at completion, in the thread and at
    // the IRQL of that moment (up to DISPATCH_LEVEL), outside the bus's locks; it must not block.
    using Observer = std::function<void(const UsbRequestEvent&)>;
    uint64_t AddObserver(Observer observer);
    void     RemoveObserver(uint64_t cookie);
    // Records the traffic into a pcap file that packet analysers decode (link type 249, the
    // platform's USB capture format): every URB of every port at submit and at completion, and
    // the hub's own control transfers, time-stamped with the machine's system time.  A capture
    // already running is finished first.  false (errno says why) when the file cannot be created.
    bool StartCapture(const std::string& path);
    // Writes out and closes the capture; false when any of it could not be written, true when
    // none runs.  The hub driver's unload, at the machine's shutdown, finishes a capture still
    // running.
    bool StopCapture();
    // Writes out what the capture holds so far, without waiting: for a process that is about
    // to end abnormally.  Nothing when a record is being written at that moment.
    void FlushCapture();

    // ---- Subsystem
    // Fails what is still in flight with the device-gone status and stops the port workers.  The
    // PDOs still answer their stacks' removal; the hub driver deletes what is left when it unloads.
    void Shutdown() override;

    struct Impl;
    Impl& impl() { return *impl_; }
    ~UsbBus() override;

private:
    explicit UsbBus(Machine& machine, unsigned ports);
    std::unique_ptr<Impl> impl_;
};

}  // namespace standin
