/*
 * dfuhost.h - one DFU device as the loader drives it through the driver's control codes.
 *
 * Written against the Win32 API alone (windows.h, winioctl.h, the driver's public dfuioctl.h), so
 * that the same code runs on the stand-in's user-mode layer and on real Windows.
 *
 * The driver keeps no DFU state: every DFU code carries the device's whole configuration
 * descriptor, which OpenTarget reads once with IOCTL_GET_CONFIGURATION_DESCRIPTORS.
 */
#ifndef DFULOAD_DFUHOST_H
#define DFULOAD_DFUHOST_H

#include <windows.h>
#include <winioctl.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "dfuioctl.h"
#include "dfuproto.h"
#include "loader.h"

namespace dfuload {

/* The driver starts every device with a request time-out of 50 tenths of a second. */
constexpr unsigned DriverDefaultTimeoutTenths = 50;

/* The answer of DFU_GETSTATUS. */
struct DfuStatusReport {
    uint8_t status = 0;             /* bStatus */
    uint32_t pollTimeoutMs = 0;     /* bwPollTimeout */
    uint8_t state = 0;              /* bState */
    uint8_t iString = 0;
};

/* "status errSTALLEDPKT (device stalled an unexpected request), state dfuERROR". */
std::string DescribeStatus(const DfuStatusReport& report);

/* An open DFU device and what the loader knows of it. */
struct DfuTarget {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string path;                   /* device interface path */

    /* From the device descriptor. */
    uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0, bcdUSB = 0;
    uint8_t iManufacturer = 0, iProduct = 0, iSerialNumber = 0;
    std::string manufacturer, product, serial;

    /* The whole configuration descriptor, sent with every DFU code. */
    std::vector<uint8_t> configuration;
    /* The DFU interface in it: the first of class 0xFE, subclass 1, as the driver picks it. */
    uint8_t interfaceNumber = 0, alternateSetting = 0, interfaceProtocol = 0, iInterface = 0;
    std::string interfaceName;

    DFU_FUNCTIONAL_DESCRIPTOR functional = {};

    /* The request time-out in force in the driver, tenths of a second. */
    unsigned timeoutTenths = DriverDefaultTimeoutTenths;
    /* The longest bwPollTimeout the loader waits for (--poll-limit), ms. */
    uint32_t pollLimitMs = 60000;

    bool DfuMode() const { return interfaceProtocol == DFU_PROTOCOL_DFU_MODE; }
    /* False once closed: the device left and the loader did not find it again. */
    bool Opened() const { return handle != INVALID_HANDLE_VALUE; }
    bool Has(unsigned attribute) const { return (functional.bmAttributes & attribute) != 0; }
    /* Bytes per upload, as the driver asks for them: wTransferSize, at most 4096. */
    unsigned DeviceTransferSize() const;
    /* "6666:FFFF serial 0001" for messages. */
    std::string Label() const;
};

/* Opens the device at path (the device itself: the driver selects its configuration) and reads
 * its device, configuration, functional and string descriptors.  ExitNoDevice when it cannot be
 * opened; ExitDeviceFailed when it does not answer or has no DFU interface. */
bool OpenTarget(const std::string& path, DfuTarget* target, Failure* failure);
void CloseTarget(DfuTarget* target);

/* False once the driver reports the device gone (removed, or removed and back as a new device). */
bool StillConnected(const DfuTarget& target);

/* One request each.  On failure the message says which request failed and why; callers that want
 * the device's own account add it with ExplainAndRecover. */
bool GetStatus(DfuTarget& target, DfuStatusReport* report, Failure* failure);
bool GetState(DfuTarget& target, uint8_t* state, Failure* failure);
bool ClearStatus(DfuTarget& target, Failure* failure);
bool AbortRequest(DfuTarget& target, Failure* failure);
bool DetachRequest(DfuTarget& target, Failure* failure);
bool DownloadBlock(DfuTarget& target, uint16_t block, const uint8_t* data, unsigned length,
                   Failure* failure);
/* Up to DFU_MAX_BLOCK bytes into buffer; *received the count. */
bool UploadBlock(DfuTarget& target, uint16_t block, uint8_t* buffer, unsigned* received,
                 Failure* failure);
bool SetRequestTimeout(DfuTarget& target, unsigned tenths, Failure* failure);
/* Cycles the device's port: the device leaves and comes back as a new device. */
bool CyclePort(DfuTarget& target, Failure* failure);

/* Waits the bwPollTimeout of the status before the next DFU_GETSTATUS; false, naming it, when it
 * is longer than target.pollLimitMs. */
bool WaitPollTimeout(const DfuTarget& target, const DfuStatusReport& report, Failure* failure);

/* While the device answers a busy state (dfuDNBUSY, dfuMANIFEST), waits the bwPollTimeout it
 * gave and asks again: *report is the first answer of another state. */
bool SettleStatus(DfuTarget& target, DfuStatusReport* report, Failure* failure);

/*
 * After a failed request: asks the device for its status and adds it to the message (and to
 * failure->dfuStatus/dfuState); once it is no longer busy, a device in dfuERROR is cleared with
 * DFU_CLRSTATUS, one left in the middle of a transfer is returned to dfuIDLE with DFU_ABORT, and
 * the message says so.
 */
void ExplainAndRecover(DfuTarget& target, Failure* failure);

} // namespace dfuload

#endif
