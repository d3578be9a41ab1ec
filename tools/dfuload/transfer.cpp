/*
 * transfer.cpp - the DFU 1.1 exchanges: detach, preparation, download with status polling,
 * manifestation, upload and verification.
 */
#include "transfer.h"

#include <stdio.h>

#include <set>

#include "dfunames.h"
#include "enumerate.h"
#include "interrupt.h"

namespace dfuload {

namespace {

/* Time a device is given, beyond its own wDetachTimeOut, to leave the bus and to come back
 * enumerated in its other mode.  The host's share of a re-enumeration (reset, addressing,
 * descriptors, the driver's start) takes well under a second; this leaves room for slow
 * devices. */
constexpr uint32_t ReenumerationAllowanceMs = 5000;

/* Longest a device may stay busy (dfuDNBUSY, dfuMANIFEST) before the loader gives up on it. */
constexpr uint32_t BusyLimitMs = 60000;

/* An upload that sends no short block is cut off here: DFU memories are far smaller. */
constexpr uint64_t MaxUploadBytes = 64ull * 1024 * 1024;

std::string Ms(uint32_t ms) { return std::to_string(ms) + " ms"; }

/* The same physical device after a re-enumeration, as the system lists it.  The serial number
 * names it when the system names it by one; without one (the device has none, or one the system
 * does not use for the instance path), its vendor is the best evidence left (the product ID may
 * change with the mode), and an interface already present before it left cannot be it. */
struct Identity {
    std::string serial;
    uint16_t idVendor = 0;
    std::set<std::string> pathsBefore;

    bool Is(const ListedDevice& d) const
    {
        if (!serial.empty() && !d.serial.empty())
            return SameSerial(d.serial, serial);
        return d.haveId && d.idVendor == idVendor && pathsBefore.count(d.path) == 0;
    }
};

Identity IdentityOf(const DfuTarget& target)
{
    Identity id;
    id.serial = target.serial;
    id.idVendor = target.idVendor;
    for (const ListedDevice& d : ListDevices())
        if (d.path != target.path)
            id.pathsBefore.insert(d.path);
    return id;
}

/* Waits for the open device to leave and for it to come back as wanted; opens it again.  An
 * interface found in the wrong mode is not opened again (an open selects the configuration
 * anew); one that cannot be opened yet (still leaving, or not yet started) is tried again. */
bool FollowDevice(DfuTarget* target, const Identity& id, bool wantDfuMode,
                  const TransferSettings& settings, Failure* failure)
{
    uint32_t limit = target->functional.wDetachTimeOut + ReenumerationAllowanceMs;
    if (!WaitForDeparture(*target, limit)) {
        CloseTarget(target);
        return failure->Set(ExitDeviceFailed, target->Label() + " did not leave the bus within " + Ms(limit));
    }
    CloseTarget(target);
    std::set<std::string> tried;
    bool backInRuntime = false;
    DfuTarget opened;
    Failure openFailure;
    ListedDevice found;
    bool arrived = WaitForDevice([&](const ListedDevice& d) {
        if (!id.Is(d) || tried.count(d.path))
            return false;
        if (!OpenWithSettings(d.path, settings, &opened, &openFailure))
            return false;
        if (!wantDfuMode || opened.DfuMode())
            return true;
        tried.insert(d.path);
        backInRuntime = true;
        CloseTarget(&opened);
        return false;
    }, limit, &found);
    if (arrived) {
        *target = opened;
        return true;
    }
    /* Back, but in the wrong mode, is the device's failure; not back at all leaves no device. */
    if (backInRuntime)
        return failure->Set(ExitDeviceFailed, target->Label() + " came back in runtime mode, not in DFU mode, "
                                                  "within " + Ms(limit) + " (did its wDetachTimeOut of " +
                                                  Ms(target->functional.wDetachTimeOut) + " run out first?)");
    return failure->Set(ExitNoDevice, target->Label() + " left the bus but did not come back" +
                                          (wantDfuMode ? " in DFU mode" : "") + " within " + Ms(limit) +
                                          (openFailure.message.empty() ? "" : " (" + openFailure.message + ")"));
}

/* A stop the user asked for, seen where the device is between requests: the exchange is ended
 * (DFU_ABORT returns the device to dfuIDLE) and the failure says where it was and where it is. */
bool Stopped(DfuTarget& target, const std::string& during, Report& report, Failure* failure)
{
    const char* why = Interruption();
    if (!why)
        return false;
    report.AbandonTransfer();
    failure->Set(ExitInterrupted, std::string("interrupted (") + why + ") " + during);
    ExplainAndRecover(target, failure);
    return true;
}

std::string BytesOf(uint64_t done, uint64_t total)
{
    return std::to_string(done) + (total ? " of " + std::to_string(total) : "") + " bytes";
}

/* What to change after a failed download block, when the settings or the image are the likely
 * cause: a block longer than the device takes, an image longer than its memory. */
std::string DownloadHint(const DfuTarget& t, unsigned blockSize, size_t end, size_t size, const Failure& failure)
{
    if (failure.exitCode != ExitDeviceFailed)
        return std::string();
    if (blockSize > t.functional.wTransferSize)
        return "; -t " + std::to_string(blockSize) + " is more than the device's wTransferSize of " +
               std::to_string(t.functional.wTransferSize) + " bytes: leave -t out, or give at most " +
               std::to_string(t.functional.wTransferSize);
    if (failure.dfuStatus == DFU_STATUS_ERR_ADDRESS)
        return "; the device's memory ends before byte " + std::to_string(end) + " of the " + std::to_string(size) +
               "-byte image: the image is larger than the device takes (is it built for this device?)";
    return std::string();
}

bool DeviceReported(Failure* failure, const std::string& during, const DfuStatusReport& s)
{
    failure->dfuStatus = s.status;
    failure->dfuState = s.state;
    failure->exitCode = ExitDeviceFailed;
    failure->message = during + ": the device reports " + DescribeStatus(s);
    return false;
}

/*
 * Polls DFU_GETSTATUS after a download block until the device has taken it (dfuDNLOAD-IDLE).
 * While it answers dfuDNBUSY, or dfuDNLOAD-SYNC, it wants another DFU_GETSTATUS, no sooner than
 * the bwPollTimeout it gave.
 */
bool AwaitBlockDone(DfuTarget& target, const std::string& during, Failure* failure)
{
    DWORD start = GetTickCount();
    for (;;) {
        DfuStatusReport s;
        if (!GetStatus(target, &s, failure)) {
            failure->message = during + ": " + failure->message;
            return false;
        }
        if (s.status != DFU_STATUS_OK)
            return DeviceReported(failure, during, s);
        if (s.state == DFU_STATE_DNLOAD_IDLE)
            return true;
        if (s.state != DFU_STATE_DNBUSY && s.state != DFU_STATE_DNLOAD_SYNC)
            return DeviceReported(failure, during + " (dfuDNLOAD-IDLE expected)", s);
        if (GetTickCount() - start > BusyLimitMs)
            return DeviceReported(failure, during + ": still busy after " + Ms(BusyLimitMs), s);
        if (!WaitPollTimeout(target, s, failure)) {
            failure->message = during + ": " + failure->message;
            return false;
        }
    }
}

enum class Manifestation { BackInIdle, Resetting };

/*
 * After the zero-length block the device manifests the firmware.  A manifestation-tolerant
 * device comes back to dfuIDLE through dfuMANIFEST-SYNC.  One that is not goes to
 * dfuMANIFEST-WAIT-RESET, may stop answering, or leaves the bus: that is the end it announced,
 * and a success.
 */
bool AwaitManifestation(DfuTarget& target, Manifestation* outcome, Failure* failure)
{
    const bool tolerant = target.Has(DFU_ATTR_MANIFESTATION_TOLERANT);
    const std::string during = "manifestation";
    DWORD start = GetTickCount();
    for (;;) {
        DfuStatusReport s;
        if (!GetStatus(target, &s, failure)) {
            if (!tolerant) {
                *outcome = Manifestation::Resetting;
                return true;
            }
            failure->message = during + ": " + failure->message;
            return false;
        }
        if (s.status != DFU_STATUS_OK)
            return DeviceReported(failure, during, s);
        if (s.state == DFU_STATE_DFU_IDLE) {
            *outcome = Manifestation::BackInIdle;
            return true;
        }
        if (s.state == DFU_STATE_MANIFEST_WAIT_RESET) {
            *outcome = Manifestation::Resetting;
            return true;
        }
        if (s.state != DFU_STATE_MANIFEST_SYNC && s.state != DFU_STATE_MANIFEST)
            return DeviceReported(failure, during + " (dfuMANIFEST expected)", s);
        if (GetTickCount() - start > BusyLimitMs)
            return DeviceReported(failure, during + ": still busy after " + Ms(BusyLimitMs), s);
        if (!WaitPollTimeout(target, s, failure)) {
            failure->message = during + ": " + failure->message;
            return false;
        }
    }
}

bool Verify(DfuTarget& target, const FirmwareImage& image, Report& report, Failure* failure)
{
    std::vector<uint8_t> readBack;
    if (!UploadImage(target, image.payload.size(), "verify", "Read back", &readBack, report, failure))
        return false;
    const std::vector<uint8_t>& sent = image.payload;
    if (readBack.size() < sent.size())
        return failure->Set(ExitDeviceFailed, "verification failed: the device returned " +
                                                  std::to_string(readBack.size()) + " of the " +
                                                  std::to_string(sent.size()) + " bytes written");
    for (size_t i = 0; i < sent.size(); i++) {
        if (readBack[i] != sent[i]) {
            char text[160];
            snprintf(text, sizeof text,
                     "verification failed: first difference at byte %zu (0x%zX): written 0x%02X, read 0x%02X",
                     i, i, sent[i], readBack[i]);
            return failure->Set(ExitDeviceFailed, text);
        }
    }
    report.Message("Verified: the device holds the " + std::to_string(sent.size()) + " bytes of " + image.name);
    return true;
}

/*
 * A device that is not manifestation tolerant runs its new firmware only after a reset: it
 * leaves the bus by itself (WillDetach), or waits in dfuMANIFEST-WAIT-RESET for the host's,
 * which a port cycle gives it.  The loader follows it back, so that whatever comes next (the
 * verification, the reset of -R, the last line) works with the device as it is now.  A device
 * that does not come back as a DFU device may well run firmware without a DFU interface: the
 * download is done, and the target is left closed.
 */
bool FollowManifestationReset(DfuTarget* target, const Identity& id, const TransferSettings& settings,
                              Report& report, Failure* failure)
{
    DfuTarget& t = *target;
    const std::string before = t.Label();
    const bool cycled = !t.Has(DFU_ATTR_WILL_DETACH) && StillConnected(t);
    if (cycled) {
        report.Message(before + " is not manifestation tolerant: it waits for a reset to run the new firmware, "
                                "as it announced; cycling its port");
        if (!CyclePort(t, failure))
            return false;
    } else {
        report.Message(before + " is not manifestation tolerant: it leaves the bus to run the new firmware, "
                                "as it announced");
    }
    Failure lost;
    if (!FollowDevice(target, id, false, settings, &lost)) {
        if (lost.exitCode != ExitNoDevice)
            return failure->Set(lost.exitCode, lost.message);
        report.Message(lost.message + "; its new firmware may offer no DFU interface");
        return true;
    }
    report.Message(std::string(cycled ? "Cycled the port of " + before : before + " reset itself") + ": " +
                   BackAs(t));
    return true;
}

} // namespace

std::string BackAs(const DfuTarget& target)
{
    return "it is back as " + target.Label() + " in " + (target.DfuMode() ? "DFU" : "runtime") + " mode at " +
           target.path;
}

bool OpenWithSettings(const std::string& path, const TransferSettings& settings, DfuTarget* target,
                      Failure* failure)
{
    if (!OpenTarget(path, target, failure))
        return false;
    target->pollLimitMs = settings.pollLimitMs;
    if (settings.timeoutTenths >= 0 && !SetRequestTimeout(*target, (unsigned)settings.timeoutTenths, failure)) {
        CloseTarget(target);
        return false;
    }
    return true;
}

bool FollowReenumeration(DfuTarget* target, bool wantDfuMode, const TransferSettings& settings,
                         Failure* failure)
{
    return FollowDevice(target, IdentityOf(*target), wantDfuMode, settings, failure);
}

bool EnterDfuMode(DfuTarget* target, const TransferSettings& settings, Report& report, Failure* failure)
{
    if (target->DfuMode())
        return true;
    const bool willDetach = target->Has(DFU_ATTR_WILL_DETACH);
    report.Message(target->Label() + " is in runtime mode: detaching (wDetachTimeOut " +
                   Ms(target->functional.wDetachTimeOut) + ")");
    Identity id = IdentityOf(*target);
    if (!DetachRequest(*target, failure))
        return false;
    /* Without WillDetach the device waits, at most wDetachTimeOut, for a reset from the host;
     * cycling the port gives it that reset and has it enumerated anew. */
    if (!willDetach) {
        report.Message(target->Label() + " will not detach by itself: cycling its port");
        if (!CyclePort(*target, failure))
            return false;
    }
    if (!FollowDevice(target, id, true, settings, failure))
        return false;
    report.Message(target->Label() + " is in DFU mode at " + target->path);
    return true;
}

bool PrepareIdle(DfuTarget& target, Report& report, Failure* failure)
{
    DfuStatusReport s;
    if (!GetStatus(target, &s, failure) || !SettleStatus(target, &s, failure))
        return false;
    switch (s.state) {
    case DFU_STATE_DFU_IDLE:
        break;
    case DFU_STATE_ERROR:
        report.Message("Clearing a state left over from an earlier run (" + DescribeStatus(s) +
                       ") with DFU_CLRSTATUS");
        if (!ClearStatus(target, failure))
            return false;
        break;
    case DFU_STATE_DNLOAD_SYNC:
    case DFU_STATE_DNLOAD_IDLE:
    case DFU_STATE_MANIFEST_SYNC:
    case DFU_STATE_UPLOAD_IDLE:
        report.Message("Ending " + std::string(s.state == DFU_STATE_UPLOAD_IDLE ? "an upload" : "a download") +
                       " left over from an earlier run (" + DfuStateName(s.state) + ") with DFU_ABORT");
        if (!AbortRequest(target, failure))
            return false;
        break;
    default:
        return DeviceReported(failure, "the device is not ready for a transfer (dfuIDLE needed)", s);
    }
    if (s.state != DFU_STATE_DFU_IDLE) {
        if (!GetStatus(target, &s, failure))
            return false;
        if (s.state != DFU_STATE_DFU_IDLE)
            return DeviceReported(failure, "the device did not return to dfuIDLE", s);
    }
    return !Stopped(target, "before the transfer started: nothing was sent", report, failure);
}

namespace {

/* The image's blocks, each followed by the status polls until the device has taken it; *blocks
 * is the number sent, the number of the zero-length block that ends the download. */
bool SendBlocks(DfuTarget& t, const std::vector<uint8_t>& data, unsigned blockSize, uint32_t* blocks,
                Report& report, Failure* failure)
{
    report.BeginTransfer("download", t.Label(), data.size(), GetTickCount());
    uint32_t block = 0;
    for (size_t offset = 0; offset < data.size(); block++) {
        unsigned length = (unsigned)std::min<size_t>(blockSize, data.size() - offset);
        /* wBlockNum counts the blocks of one download and wraps around after 65535. */
        uint16_t number = (uint16_t)block;
        std::string during = "DFU_DNLOAD of block " + std::to_string(number);
        if (!DownloadBlock(t, number, data.data() + offset, length, failure) ||
            !AwaitBlockDone(t, during, failure)) {
            report.AbandonTransfer();
            ExplainAndRecover(t, failure);
            failure->message += DownloadHint(t, blockSize, offset + length, data.size(), *failure);
            return false;
        }
        offset += length;
        report.Advance(offset, block + 1, GetTickCount());
        if (offset < data.size() &&
            Stopped(t, "during the download, after " + BytesOf(offset, data.size()), report, failure)) {
            failure->message += "; the firmware in the device is incomplete until a download completes";
            return false;
        }
    }
    *blocks = block;
    return true;
}

} // namespace

bool DownloadImage(DfuTarget* target, const FirmwareImage& image, const TransferSettings& settings,
                   Report& report, Failure* failure)
{
    DfuTarget& t = *target;
    if (!t.Has(DFU_ATTR_CAN_DNLOAD))
        return failure->Set(ExitUsage, t.Label() + " does not accept downloads (bitCanDnload is clear)");
    unsigned blockSize = settings.blockSize ? settings.blockSize : t.DeviceTransferSize();
    if (blockSize == 0)
        return failure->Set(ExitDeviceFailed, t.Label() + " states a transfer size of 0 bytes");
    if (blockSize > t.functional.wTransferSize)
        report.Warning("-t " + std::to_string(blockSize) + " is more than the device's wTransferSize of " +
                       std::to_string(t.functional.wTransferSize) + " bytes");
    report.Detail("Downloading " + std::to_string(image.payload.size()) + " bytes in blocks of " +
                  std::to_string(blockSize) + " bytes (the device's wTransferSize: " +
                  std::to_string(t.functional.wTransferSize) + ")");
    uint32_t blocks = 0;
    if (!SendBlocks(t, image.payload, blockSize, &blocks, report, failure))
        return false;

    /* The zero-length block tells the device that the download is complete. */
    Identity id = IdentityOf(t);
    Manifestation outcome = Manifestation::BackInIdle;
    if (!DownloadBlock(t, (uint16_t)blocks, nullptr, 0, failure) || !AwaitManifestation(t, &outcome, failure)) {
        report.AbandonTransfer();
        ExplainAndRecover(t, failure);
        return false;
    }
    report.EndTransfer("Downloaded", GetTickCount());

    if (outcome == Manifestation::BackInIdle) {
        report.Message(t.Label() + " manifested the firmware and is back in dfuIDLE");
        return !settings.verify || Verify(t, image, report, failure);
    }
    if (!FollowManifestationReset(target, id, settings, report, failure))
        return false;
    if (!settings.verify)
        return true;
    if (!target->Opened())
        return failure->Set(ExitNoDevice, "cannot verify: the device did not come back");
    return EnterDfuMode(target, settings, report, failure) && PrepareIdle(*target, report, failure) &&
           Verify(*target, image, report, failure);
}

bool UploadImage(DfuTarget& target, uint64_t limit, const char* operation, const char* pastTense,
                 std::vector<uint8_t>* data, Report& report, Failure* failure)
{
    data->clear();
    if (!target.Has(DFU_ATTR_CAN_UPLOAD))
        return failure->Set(ExitUsage, target.Label() + " does not allow uploads (bitCanUpload is clear)");
    /* The driver asks for the device's transfer size with every upload. */
    const unsigned blockSize = target.DeviceTransferSize();
    if (blockSize == 0)
        return failure->Set(ExitDeviceFailed, target.Label() + " states a transfer size of 0 bytes");

    report.BeginTransfer(operation, target.Label(), limit, GetTickCount());
    std::vector<uint8_t> buffer(DFU_MAX_BLOCK);
    for (uint32_t block = 0;; block++) {
        unsigned received = 0;
        if (!UploadBlock(target, (uint16_t)block, buffer.data(), &received, failure)) {
            report.AbandonTransfer();
            ExplainAndRecover(target, failure);
            return false;
        }
        data->insert(data->end(), buffer.begin(), buffer.begin() + received);
        report.Advance(limit ? std::min<uint64_t>(data->size(), limit) : data->size(), block + 1,
                       GetTickCount());
        /* A short block ends the upload; the device is back in dfuIDLE. */
        if (received < blockSize)
            break;
        if (limit && data->size() >= limit) {
            if (!AbortRequest(target, failure)) {
                report.AbandonTransfer();
                ExplainAndRecover(target, failure);
                return false;
            }
            break;
        }
        if (Stopped(target, std::string("during the ") + operation + ", after " + BytesOf(data->size(), limit),
                    report, failure))
            return false;
        if (data->size() >= MaxUploadBytes) {
            report.AbandonTransfer();
            AbortRequest(target, failure);
            return failure->Set(ExitDeviceFailed, "the device sent no short block in " +
                                                      std::to_string(MaxUploadBytes) + " bytes");
        }
    }
    report.EndTransfer(pastTense, GetTickCount());
    return true;
}

} // namespace dfuload
