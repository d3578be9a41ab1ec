/*
 * enumerate.h - finding DFU devices: the interfaces of the DFU class that the system has enabled,
 * what their hardware IDs and instance paths say, choosing among them, and waiting for one to
 * leave or arrive.  Win32 API only (SetupDi).
 *
 * Nothing here opens a device: each open makes the driver select the device's configuration
 * anew, so the loader chooses by the system's lists and opens only the device it will use.
 */
#ifndef DFULOAD_ENUMERATE_H
#define DFULOAD_ENUMERATE_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "dfuhost.h"

namespace dfuload {

/* A DFU interface as the system lists it. */
struct ListedDevice {
    std::string path;               /* device interface path, for CreateFile */
    std::string instanceId;         /* "USB\VID_6666&PID_D0F0\SIM0001" */
    bool haveId = false;            /* VID and PID found in the hardware IDs */
    uint16_t idVendor = 0, idProduct = 0;
    /* The serial number, from the instance path: a USB device with a serial number is named by
     * it; for one without, the system makes up the last part (it holds '&'), and this is "". */
    std::string serial;

    /* "6666:D0F0 serial SIM0001", as DfuTarget::Label says it once the device is open. */
    std::string Label() const;
};

/* Serial numbers compared as the system compares instance paths: case does not matter. */
bool SameSerial(const std::string& a, const std::string& b);

/* Which devices a command is for; an empty filter takes any. */
struct DeviceFilter {
    bool haveId = false;
    uint16_t idVendor = 0, idProduct = 0;
    std::string path;
    std::string serial;

    bool Matches(const ListedDevice& device) const;
    bool Empty() const { return !haveId && path.empty() && serial.empty(); }
    /* "-d 6666:FFFF --serial 0001" as the user wrote it, for messages. */
    std::string Describe() const;
};

/* The enabled interfaces of GUID_DEVINTERFACE_DFU, in the system's order. */
std::vector<ListedDevice> ListDevices();

/* The listed devices that the filter selects.  ExitNoDevice with a message when there is none. */
bool SelectDevices(const DeviceFilter& filter, std::vector<ListedDevice>* chosen, Failure* failure);

/*
 * Waits until wanted accepts a listed device, at most timeoutMs; *found is that device.  The
 * list is looked at again after 10 ms, then at intervals that double up to half a second: a
 * device that re-enumerates at once is seen at once, one that takes seconds costs few looks.
 * wanted may open the device it is offered (it is then the one to use).
 */
bool WaitForDevice(const std::function<bool(const ListedDevice&)>& wanted, uint32_t timeoutMs,
                   ListedDevice* found);

/* Waits until the driver reports the open device gone, at most timeoutMs (the same intervals). */
bool WaitForDeparture(const DfuTarget& device, uint32_t timeoutMs);

} // namespace dfuload

#endif
