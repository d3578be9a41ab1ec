/*
 * enumerate.h - finding DFU devices: the interfaces of the DFU class that the system has enabled,
 * choosing among them, and waiting for one to arrive.  Win32 API only (SetupDi).
 */
#ifndef DFULOAD_ENUMERATE_H
#define DFULOAD_ENUMERATE_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "dfuhost.h"

namespace dfuload {

/* Which devices a command is for; an empty filter takes any. */
struct DeviceFilter {
    bool haveId = false;
    uint16_t idVendor = 0, idProduct = 0;
    std::string path;
    std::string serial;

    bool Matches(const DfuTarget& device) const;
    bool Empty() const { return !haveId && path.empty() && serial.empty(); }
    /* "-d 6666:FFFF --serial 0001" as the user wrote it, for messages. */
    std::string Describe() const;
};

/* Paths of the enabled interfaces of GUID_DEVINTERFACE_DFU, in the system's order. */
std::vector<std::string> ListInterfacePaths();

/* A device seen while looking: what could be read of it (handle closed), or why not. */
struct ProbedDevice {
    DfuTarget device;
    bool readable = false;
    std::string problem;
};

/* Opens every DFU interface once and reads its descriptors. */
std::vector<ProbedDevice> ProbeDevices();

/* The readable devices that the filter selects.  ExitNoDevice with a message when there is none. */
bool SelectDevices(const DeviceFilter& filter, std::vector<DfuTarget>* chosen, Failure* failure);

/* Polls the interfaces (with Sleep, so no fixed wait) until one whose device satisfies wanted is
 * there, at most timeoutMs.  On success *found holds its descriptors (handle closed). */
bool WaitForDevice(const std::function<bool(const DfuTarget&)>& wanted, uint32_t timeoutMs,
                   DfuTarget* found);

/* Polls until the driver reports the open device gone, at most timeoutMs. */
bool WaitForDeparture(const DfuTarget& device, uint32_t timeoutMs);

} // namespace dfuload

#endif
