// dfumachine.cpp - the assembled machine of dfumachine.h.
#include "dfumachine.h"

#include "dfuentry.h"

#include <platform/image.h>

#include <cstdio>
#include <cstring>

namespace standin {

// The driver's name in the machine, as its service would be named.
const char16_t kDfuDriverName[] = u"dfudrv";

PDRIVER_INITIALIZE DfuDriverEntry(const std::string& driverFile)
{
    // An empty name leaves the choice to the environment variable, with the built-in DriverEntry
    // as the fallback.
    if (driverFile.empty())
        return DriverEntryFromEnvironment(kDfuDriverName, DriverEntry, kDfuDriverImageVariable);
    SetDriverImage(kDfuDriverName, driverFile);
    return ImageDriverEntry;
}

std::u16string UsbHardwareId(uint16_t vendor, uint16_t product)
{
    char text[32];
    // Four padded upper-case digits per ID: 0x1 and 0x2A give USB\VID_0001&PID_002A, 21
    // characters, which fits the buffer.
    snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", vendor, product);
    return std::u16string(text, text + strlen(text));
}

std::string DfuDriverFileProblem(const std::string& driverFile) { return CheckDriverImage(driverFile); }

DfuMachine::DfuMachine(Machine& machine, unsigned ports, const std::string& driverFile)
    : trace_(std::make_unique<TraceStore>(TraceStore::Load::Now)),
      pnp_(PnpManager::Attach(machine)),
      bus_(UsbBus::Attach(machine, ports)),
      driverEntry_(DfuDriverEntry(driverFile))
{
}

unsigned DfuMachine::Plug(std::shared_ptr<hw::DfuDevice> device)
{
    const hw::DfuDeviceConfig& c = device->Config();
    for (uint16_t product : { c.runtimeProductId, c.dfuProductId }) {
        std::u16string id = UsbHardwareId(c.vendorId, product);
        // The set skips IDs registered by an earlier device, and also the second pass when both
        // modes share one product ID.
        if (registered_.insert(id).second)
            pnp_.AddDriver(id, kDfuDriverName, driverEntry_);
    }
    unsigned port = bus_.Plug(device);
    // Moved only now, because c refers into the device and the bus call above still needs the
    // pointer.
    devices_.push_back(std::move(device));
    ports_.push_back(port);
    return port;
}

void DfuMachine::Unplug(unsigned port)
{
    // The port may already be empty, for example after UnplugAll(), which keeps its entries in the
    // lists.
    if (bus_.Device(port))
        bus_.Unplug(port);
    // Waiting before the erase keeps this object's reference to the device until its stack is
    // gone.
    pnp_.WaitIdle();
    for (size_t i = 0; i < ports_.size(); i++) {
        if (ports_[i] == port) {
            // Both vectors share one index, so they must be erased together.
            ports_.erase(ports_.begin() + i);
            devices_.erase(devices_.begin() + i);
            break;
        }
    }
}

void DfuMachine::WaitIdle() { pnp_.WaitIdle(); }

void DfuMachine::UnplugAll()
{
    // Unplugs everything first and then waits once; devices_ and ports_ stay filled for later
    // reading.
    for (unsigned port : ports_)
        if (bus_.Device(port))
            bus_.Unplug(port);
    pnp_.WaitIdle();
}

}  // namespace standin
