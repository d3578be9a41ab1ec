// usbtest.h - the fixture of the bus tests: a machine with the Plug and Play manager, the USB bus
// and a small client driver of our own that the manager loads for the simulated DFU device.  The
// client passes everything down to the hub's PDO, as the stack of a USB client driver does; the
// tests send their requests to the top of that stack from the test thread, as a client driver's
// synchronous bus request does.
#pragma once

#include "machine_test.h"

#include <platform/pnp.h>
#include <platform/usbbus.h>
#include <usbdlib.h>

#include "dfudevice.h"

#include "kernel/ki.h"

#include <memory>
#include <mutex>
#include <vector>

namespace usbtest {

// One event the bus reported, with the IRQL it was reported at.
struct SeenEvent {
    standin::UsbRequestEvent event;
    KIRQL irql;
};

// A request the test sends and may cancel: the IRP is the test's own (IoAllocateIrp), held by a
// completion routine that returns STATUS_MORE_PROCESSING_REQUIRED, so that IoCancelIrp is safe on
// it until it is freed.
class Pending {
public:
    // cancelledFirst: IoCancelIrp before the request is sent, as a caller that gave up before the
    // bus saw it.
    Pending(PDEVICE_OBJECT target, ULONG code, PVOID argument1, bool cancelledFirst = false);
    ~Pending();
    NTSTATUS Returned() const { return returned_; }     // what IofCallDriver returned
    bool     Done() const;                               // the completion routine ran
    NTSTATUS Wait();                                     // the final status
    BOOLEAN  Cancel() { return IoCancelIrp(irp_); }
    ULONG_PTR Information() const { return irp_->IoStatus.Information; }
    PIRP     Irp() const { return irp_; }

private:
    static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context);
    PIRP     irp_ = nullptr;
    KEVENT   done_;
    NTSTATUS returned_ = STATUS_PENDING;
};

struct CallResult {
    NTSTATUS returned;      // what IofCallDriver returned
    NTSTATUS status;        // the final status
};

class UsbBusTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a DFU device (port 0: the first free one) and waits until its stack has started.
    unsigned Plug(const hw::DfuDeviceConfig& config = {}, unsigned port = 0);
    hw::DfuDevice& Device(unsigned port) { return *devices_.at(port); }
    PDEVICE_OBJECT Top(unsigned port);

    CallResult Call(unsigned port, ULONG code, PVOID argument1);
    CallResult Submit(unsigned port, URB& urb) { return Call(port, IOCTL_INTERNAL_USB_SUBMIT_URB, &urb); }

    // The device's configuration 0 as it sends it.
    std::vector<UCHAR> ReadConfiguration(unsigned port);
    // Selects configuration 0 as a client does (USBD builds the request); returns the first
    // interface entry's copy.  ASSERTs inside.
    std::vector<UCHAR> SelectConfiguration(unsigned port, USBD_CONFIGURATION_HANDLE* handle = nullptr);

    std::vector<SeenEvent> Events();
    void ClearEvents();

    standin::PnpManager* pnp = nullptr;
    standin::UsbBus*     bus = nullptr;

private:
    std::map<unsigned, std::shared_ptr<hw::DfuDevice>> devices_;
    std::mutex eventsLock_;
    std::vector<SeenEvent> events_;
};

// URB builders, as a client fills them.
URB DescriptorRequest(UCHAR type, UCHAR index, USHORT language, void* buffer, ULONG length);
URB ClassRequest(bool in, UCHAR request, USHORT value, USHORT index, void* buffer, ULONG length,
                 USHORT function = URB_FUNCTION_CLASS_INTERFACE);
URB StatusRequest(USHORT function, USHORT index, void* buffer);
URB FeatureRequest(USHORT function, USHORT feature, USHORT index);
URB BulkRequest(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags);
URB FrameRequest(USHORT function);

}  // namespace usbtest
