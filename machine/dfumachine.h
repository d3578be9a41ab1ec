// dfumachine.h - the assembled machine: on a booted stand-in machine, the trace driver (loaded
// through its record store), the Plug and Play manager with the DFU driver registered for the
// hardware IDs of both modes of every device plugged (as an INF would register it), and the USB
// bus with the simulated DFU devices on its ports.  Used by the loader's simulated back end and
// by the tests.
//
// The machine itself is booted and shut down by the caller; UnplugAll before the shutdown lets
// the manager remove the stacks and unload the driver, so that the shutdown sees every block the
// driver should have released.
#pragma once

#include <platform/machine.h>
#include <platform/pnp.h>
#include <platform/usbbus.h>

#include "dfudevice.h"
#include "tracestore.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace standin {

// The hardware ID a hub reports for a device: USB\VID_xxxx&PID_xxxx.
std::u16string UsbHardwareId(uint16_t vendor, uint16_t product);

// The DFU driver's service name (\Driver\dfudrv), and the environment variable that names a
// driver file to load instead of the driver built in: the second run of the driver's tests, on
// the file that ships.
extern const char16_t kDfuDriverName[];
constexpr const char* kDfuDriverImageVariable = "DFU_DRIVER_IMAGE";

// The entry the DFU driver is loaded with: the image loader's, with driverFile registered as
// the driver's file, when driverFile or else the environment names one; the built-in driver's
// otherwise.
PDRIVER_INITIALIZE DfuDriverEntry(const std::string& driverFile = "");
// Why the driver file would not load, or "" when it would: checked before any machine runs it.
std::string DfuDriverFileProblem(const std::string& driverFile);

class DfuMachine {
public:
    // driverFile: the DFU driver's .sys to load instead of the built-in driver (see DfuDriverEntry).
    explicit DfuMachine(Machine& machine, unsigned ports = UsbBus::kDefaultPorts,
                        const std::string& driverFile = "");
    DfuMachine(const DfuMachine&) = delete;
    DfuMachine& operator=(const DfuMachine&) = delete;

    // Registers the driver for the device's two modes (once per hardware ID) and plugs the device
    // into the next free port; returns the port.  The stack is built once the manager is idle.
    unsigned Plug(std::shared_ptr<hw::DfuDevice> device);
    // Unplugs the device on one port by surprise, waits until its stack is gone, and forgets it
    // (a long run plugs thousands of devices, one after another).
    void Unplug(unsigned port);
    // Waits until the manager has built, started or removed every stack it was told of.
    void WaitIdle();
    // Unplugs every device still on its port and waits until their stacks are gone.
    void UnplugAll();

    PnpManager& Pnp() { return pnp_; }
    UsbBus& Bus() { return bus_; }
    // The trace driver's record store; it stays readable after the machine's shutdown.
    TraceStore& Trace() { return *trace_; }
    // The devices plugged and their ports, in the order they were plugged.
    const std::vector<std::shared_ptr<hw::DfuDevice>>& Devices() const { return devices_; }
    const std::vector<unsigned>& Ports() const { return ports_; }

private:
    std::unique_ptr<TraceStore> trace_;
    PnpManager& pnp_;
    UsbBus& bus_;
    PDRIVER_INITIALIZE driverEntry_;
    std::set<std::u16string> registered_;
    std::vector<std::shared_ptr<hw::DfuDevice>> devices_;
    std::vector<unsigned> ports_;
};

}  // namespace standin
