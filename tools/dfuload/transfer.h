/*
 * transfer.h - the DFU 1.1 host side: getting a device into DFU mode and into dfuIDLE, and the
 * download, manifestation, upload and verification exchanges.  Win32 API only.
 */
#ifndef DFULOAD_TRANSFER_H
#define DFULOAD_TRANSFER_H

#include <stdint.h>

#include <vector>

#include "dfufile.h"
#include "dfuhost.h"
#include "progress.h"

namespace dfuload {

/* How the loader drives a device, from the command line. */
struct TransferSettings {
    unsigned blockSize = 0;         /* download block; 0 = the device's transfer size */
    bool verify = false;
    int timeoutTenths = -1;         /* request time-out to set on every device opened; -1 none */
    uint32_t pollLimitMs = 60000;   /* the longest bwPollTimeout waited for */
};

/* "it is back as 6666:D0F0 serial X in runtime mode at PATH", after a re-enumeration. */
std::string BackAs(const DfuTarget& target);

/* Opens the device at path and applies the settings' time-out to it. */
bool OpenWithSettings(const std::string& path, const TransferSettings& settings, DfuTarget* target,
                      Failure* failure);

/*
 * A device in runtime mode is sent DFU_DETACH (wValue: its own wDetachTimeOut); when it will not
 * detach by itself (WillDetach clear) its port is cycled, which is the reset it waits for.  Then
 * the loader waits for the device to leave and for its DFU-mode interface to arrive, and opens
 * that.  A device already in DFU mode is left as it is.
 */
bool EnterDfuMode(DfuTarget* target, const TransferSettings& settings, Report& report, Failure* failure);

/* After the device was made to leave the bus (a port cycle): waits for it to go and to come back,
 * in DFU mode only when wantDfuMode, and opens it again. */
bool FollowReenumeration(DfuTarget* target, bool wantDfuMode, const TransferSettings& settings,
                         Failure* failure);

/* Brings a device in DFU mode to dfuIDLE: a dfuERROR left by an earlier run is cleared with
 * DFU_CLRSTATUS, a download or upload left open is ended with DFU_ABORT. */
bool PrepareIdle(DfuTarget& target, Report& report, Failure* failure);

/* Downloads the image (the device must be in dfuIDLE), ends with the zero-length block, sees the
 * manifestation through, follows a device that resets to run the firmware back to where it
 * enumerates again, and verifies when the settings ask for it.  *target may be reopened, or left
 * closed when the device did not come back as a DFU device. */
bool DownloadImage(DfuTarget* target, const FirmwareImage& image, const TransferSettings& settings,
                   Report& report, Failure* failure);

/* Uploads from dfuIDLE until a short block, or until limit bytes (0: no limit) when the rest is
 * not wanted, in which case the upload is ended with DFU_ABORT. */
bool UploadImage(DfuTarget& target, uint64_t limit, const char* operation, const char* pastTense,
                 std::vector<uint8_t>* data, Report& report, Failure* failure);

} // namespace dfuload

#endif
