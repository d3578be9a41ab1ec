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

class DfuMachine {
public:
    explicit DfuMachine(Machine& machine, unsigned ports = UsbBus::kDefaultPorts);
    DfuMachine(const DfuMachine&) = delete;
    DfuMachine& operator=(const DfuMachine&) = delete;

    // Registers the driver for the device's two modes (once per hardware ID) and plugs the device
    // into the next free port; returns the port.  The stack is built once the manager is idle.
    unsigned Plug(std::shared_ptr<hw::DfuDevice> device);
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
    std::set<std::u16string> registered_;
    std::vector<std::shared_ptr<hw::DfuDevice>> devices_;
    std::vector<unsigned> ports_;
};

}  // namespace standin
