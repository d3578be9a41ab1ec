// dfudevice.cpp - the DFU 1.1 state machine of the simulated device.
//
// Order of a DFU request: the clock is applied first (Advance: a detach window that has run out,
// a busy or manifestation time that has passed), then the request is judged in the state that
// results.  A request invalid in its state stalls and enters dfuERROR with errSTALLEDPKT in DFU
// mode (DFU 1.1, 6.1.5 and appendix A.2); in runtime mode it stalls and the device stays, or
// returns to, appIDLE (appendix A.1).  GETSTATUS reports the state that the device enters when
// the request completes; ControlCompleted commits it.
#include "dfudevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace hw {

namespace {

// bmRequestType of each DFU request, by bRequest (DFU 1.1, table 3.1).
constexpr uint8_t kRequestType[DFU_REQUEST_COUNT] = {
    DFU_REQUEST_TYPE_OUT,   // DFU_DETACH
    DFU_REQUEST_TYPE_OUT,   // DFU_DNLOAD
    DFU_REQUEST_TYPE_IN,    // DFU_UPLOAD
    DFU_REQUEST_TYPE_IN,    // DFU_GETSTATUS
    DFU_REQUEST_TYPE_OUT,   // DFU_CLRSTATUS
    DFU_REQUEST_TYPE_IN,    // DFU_GETSTATE
    DFU_REQUEST_TYPE_OUT,   // DFU_ABORT
};

constexpr const char* kStateNames[DFU_STATE_COUNT] = DFU_STATE_NAMES;
constexpr const char* kStatusNames[DFU_STATUS_COUNT] = DFU_STATUS_NAMES;
constexpr const char* kRequestNames[DFU_REQUEST_COUNT] = DFU_REQUEST_NAMES;

constexpr uint8_t kErasedByte = 0xFF;

// The bmRequestType the request needs, and no data stage where DFU 1.1 defines none.
bool WellFormed(const SetupPacket& setup)
{
    if (setup.bRequest >= DFU_REQUEST_COUNT || setup.bmRequestType != kRequestType[setup.bRequest])
        return false;
    switch (setup.bRequest) {
    case DFU_DETACH:
    case DFU_CLRSTATUS:
    case DFU_ABORT:
        return setup.wLength == 0;
    default:
        return true;
    }
}

// The record is checked before any member is built from it.
const DfuDeviceConfig& Validated(const DfuDeviceConfig& config)
{
    const std::string invalid = ValidateDfuDeviceConfig(config);
    if (!invalid.empty())
        throw std::invalid_argument("DfuDevice: " + invalid);
    return config;
}

}  // namespace

DfuDevice::DfuDevice(const DfuDeviceConfig& config)
    : StandardDevice(Validated(config).speed),
      config_(config),
      runtimeTables_(BuildDfuTables(config, DfuMode::Runtime)),
      dfuTables_(BuildDfuTables(config, DfuMode::Dfu)),
      mode_(config.startMode)
{
    memory_.resize(config.initialImageLength);
    for (uint32_t i = 0; i < config.initialImageLength; i++)
        memory_[i] = DfuImagePatternByte(i);
    writtenLength_ = config.initialImageLength;
    firmwareValid_ = config.firmwareValid;
    {
        std::lock_guard<std::mutex> guard(lock_);
        SetTables(mode_ == DfuMode::Runtime ? runtimeTables_ : dfuTables_);
        dfuInterface_ = DfuInterfaceNumber(config_, mode_);
        ResetDfuState();
    }
    for (const FaultRule& rule : config.faults)
        AddFault(rule);
}

DfuDevice::~DfuDevice() = default;

// ---- kept between runs

DfuKeptState DfuDevice::Kept() const
{
    std::lock_guard<std::mutex> guard(lock_);
    DfuKeptState kept{mode_, state_, status_, firmwareValid_, config_.flashSize, memory_};
    switch (state_) {
    case DFU_STATE_APP_DETACH:
        kept.state = DFU_STATE_APP_IDLE;
        break;
    case DFU_STATE_APP_IDLE:
    case DFU_STATE_DFU_IDLE:
    case DFU_STATE_ERROR:
    case DFU_STATE_MANIFEST_WAIT_RESET:
        break;
    default:
        kept.state = DFU_STATE_ERROR;
        kept.status = DFU_STATUS_ERR_UNKNOWN;
        break;
    }
    return kept;
}

void DfuDevice::Restore(const DfuKeptState& kept)
{
    std::lock_guard<std::mutex> guard(lock_);
    mode_ = kept.mode;
    SetTables(mode_ == DfuMode::Runtime ? runtimeTables_ : dfuTables_);
    dfuInterface_ = DfuInterfaceNumber(config_, mode_);
    ResetDfuState();
    state_ = kept.state;
    status_ = kept.status;
    firmwareValid_ = kept.firmwareValid;
    writtenLength_ = static_cast<uint32_t>(kept.memory.size());
    memory_ = kept.memory;
}

namespace {

constexpr char kKeptMagic[] = "dfu-device-state 1";

}  // namespace

std::vector<uint8_t> EncodeKeptState(const DfuKeptState& kept)
{
    std::string head = std::string(kKeptMagic) + " mode=" + (kept.mode == DfuMode::Dfu ? "dfu" : "runtime") +
                       " state=" + std::to_string(kept.state) + " status=" + std::to_string(kept.status) +
                       " firmware=" + (kept.firmwareValid ? "valid" : "invalid") +
                       " written=" + std::to_string(kept.memory.size()) +
                       " flash=" + std::to_string(kept.flashSize) + "\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), kept.memory.begin(), kept.memory.end());
    return bytes;
}

std::string DecodeKeptState(const std::vector<uint8_t>& bytes, uint32_t flashSize, DfuKeptState* kept)
{
    auto end = std::find(bytes.begin(), bytes.end(), uint8_t('\n'));
    if (end == bytes.end())
        return "not a device state file";
    std::string head(bytes.begin(), end);
    char mode[16] = {}, firmware[16] = {};
    unsigned state = 0, status = 0;
    unsigned long written = 0, flash = 0;
    if (head.compare(0, sizeof kKeptMagic - 1, kKeptMagic) != 0 ||
        sscanf(head.c_str() + sizeof kKeptMagic - 1, " mode=%15s state=%u status=%u firmware=%15s written=%lu flash=%lu",
               mode, &state, &status, firmware, &written, &flash) != 6)
        return "not a device state file";
    const size_t memory = size_t(bytes.end() - end - 1);
    if (written != memory || written > flash || state > DFU_STATE_ERROR || status > DFU_STATUS_ERR_STALLEDPKT ||
        (strcmp(mode, "dfu") != 0 && strcmp(mode, "runtime") != 0) ||
        (strcmp(mode, "dfu") == 0) != (state >= DFU_STATE_DFU_IDLE))
        return "the file is damaged";
    if (flash != flashSize)
        return "it keeps a device with " + std::to_string(flash) + " bytes of flash, not " + std::to_string(flashSize);
    kept->mode = strcmp(mode, "dfu") == 0 ? DfuMode::Dfu : DfuMode::Runtime;
    kept->state = uint8_t(state);
    kept->status = uint8_t(status);
    kept->firmwareValid = strcmp(firmware, "valid") == 0;
    kept->flashSize = uint32_t(flash);
    kept->memory.assign(end + 1, bytes.end());
    return std::string();
}

// ---- state and counters

DfuMode DfuDevice::Mode() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return mode_;
}

uint8_t DfuDevice::State() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

uint8_t DfuDevice::Status() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return status_;
}

bool DfuDevice::FirmwareValid() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return firmwareValid_;
}

std::vector<uint8_t> DfuDevice::Memory() const
{
    std::lock_guard<std::mutex> guard(lock_);
    Bytes whole = memory_;
    whole.resize(config_.flashSize, kErasedByte);
    return whole;
}

uint32_t DfuDevice::WrittenLength() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return writtenLength_;
}

size_t DfuDevice::FifoLevel() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return fifo_.size();
}

uint32_t DfuDevice::RequestCount(uint8_t dfuRequest) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return dfuRequest < DFU_REQUEST_COUNT ? requests_[dfuRequest] : 0;
}

uint32_t DfuDevice::StalledCount(uint8_t dfuRequest) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return dfuRequest < DFU_REQUEST_COUNT ? stalls_[dfuRequest] : 0;
}

uint32_t DfuDevice::UnknownRequests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return unknownRequests_;
}

uint32_t DfuDevice::EarlyRequests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return earlyRequests_;
}

uint32_t DfuDevice::NonDfuRequests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return nonDfuRequests_;
}

uint32_t DfuDevice::BlockSequenceErrors() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return blockSequenceErrors_;
}

uint32_t DfuDevice::Manifestations() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return manifestations_;
}

uint32_t DfuDevice::Reenumerations() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return reenumerations_;
}

uint16_t DfuDevice::LastDetachTimeout() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lastDetachTimeout_;
}

const char* DfuDevice::StateName(uint8_t state)
{
    return state < DFU_STATE_COUNT ? kStateNames[state] : "?";
}

const char* DfuDevice::StatusName(uint8_t status)
{
    return status < DFU_STATUS_COUNT ? kStatusNames[status] : "?";
}

const char* DfuDevice::RequestName(uint8_t dfuRequest)
{
    return dfuRequest < DFU_REQUEST_COUNT ? kRequestNames[dfuRequest] : "?";
}

// ---- hooks of the standard-request base

TransferResult DfuDevice::ClassOrVendorRequest(const SetupPacket& setup, uint8_t* data, uint64_t nowMs)
{
    commit_.reset();
    if (!ToDfuInterface(setup)) {
        nonDfuRequests_++;
        return Stalled();
    }
    CountDfuRequest(setup);
    Advance(nowMs);
    const TransferResult result = mode_ == DfuMode::Runtime ? RuntimeRequest(setup, data, nowMs)
                                                            : DfuModeRequest(setup, data, nowMs);
    if (result.handshake == Handshake::Stall && setup.bRequest < DFU_REQUEST_COUNT)
        stalls_[setup.bRequest]++;
    return result;
}

// The one place where transitions tied to the completion of a request are committed.
void DfuDevice::ControlCompleted(const SetupPacket& setup, const TransferResult& result, uint64_t nowMs)
{
    if (!commit_)
        return;
    const Commit commit = *commit_;
    commit_.reset();
    switch (commit.kind) {
    case Commit::Kind::Status:
        CommitStatus(commit.answer, result, nowMs);
        break;
    case Commit::Kind::SelfDetach:
        // WillDetach (DFU 1.1, 5.1): the device leaves the bus by itself and comes back in DFU mode.
        SwitchMode(DfuMode::Dfu);
        break;
    }
}

// The device refused the request (an injected stall): the state a refusal leads to.
void DfuDevice::ControlStalledByFault(const SetupPacket& setup, uint64_t nowMs)
{
    commit_.reset();
    if (!ToDfuInterface(setup))
        return;
    CountDfuRequest(setup);
    Advance(nowMs);
    if (state_ == DFU_STATE_DNBUSY || state_ == DFU_STATE_MANIFEST)
        earlyRequests_++;                   // the device would have refused it anyway
    if (mode_ == DfuMode::Runtime)
        state_ = DFU_STATE_APP_IDLE;
    else if (state_ != DFU_STATE_MANIFEST_WAIT_RESET)
        Invalid();
    if (setup.bRequest < DFU_REQUEST_COUNT)
        stalls_[setup.bRequest]++;
}

TransferResult DfuDevice::EndpointTransfer(uint8_t endpointAddress, uint8_t* data, uint32_t length, uint64_t nowMs)
{
    if (endpointAddress == kDfuBulkOutEndpoint) {
        if (fifo_.size() + length > config_.bulkFifoSize) {
            TransferResult full;
            full.handshake = Handshake::NoAnswer;   // the device NAKs while it has no room
            return full;
        }
        fifo_.insert(fifo_.end(), data, data + length);
        return Acked(length);
    }
    if (endpointAddress == kDfuBulkInEndpoint) {
        if (fifo_.empty() && !config_.bulkEmptyReadZeroLength) {
            TransferResult empty;
            empty.handshake = Handshake::NoAnswer;  // the device NAKs while it has nothing to send
            return empty;
        }
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, fifo_.size()));
        std::copy(fifo_.begin(), fifo_.begin() + n, data);
        fifo_.erase(fifo_.begin(), fifo_.begin() + n);
        return Acked(n);
    }
    // The interrupt endpoint of the endpoint-before-functional layout never has anything to report.
    TransferResult nothing;
    nothing.handshake = Handshake::NoAnswer;
    return nothing;
}

bool DfuDevice::Reset(uint64_t nowMs)
{
    Advance(nowMs);
    commit_.reset();
    if (mode_ == DfuMode::Runtime) {
        if (state_ == DFU_STATE_APP_DETACH) {
            SwitchMode(DfuMode::Dfu);       // DFU 1.1, 6.1.1: the reset within the detach window
            return true;
        }
        ResetDfuState();
        return false;
    }
    if (dfuRequestsSinceAttach_ == 0)
        return false;                       // the enumeration reset of a device that just arrived
    if (firmwareValid_) {
        SwitchMode(DfuMode::Runtime);       // DFU 1.1, A.2: a reset with valid firmware runs it
        return true;
    }
    ResetDfuState();
    state_ = DFU_STATE_ERROR;
    status_ = DFU_STATUS_ERR_FIRMWARE;
    return false;
}

// ---- the state machine

bool DfuDevice::ToDfuInterface(const SetupPacket& setup) const
{
    return (setup.bmRequestType & kRequestTypeMask) == kRequestTypeClass
        && (setup.bmRequestType & kRequestRecipientMask) == kRecipientInterface
        && dfuInterface_ && setup.wIndex == *dfuInterface_;
}

void DfuDevice::CountDfuRequest(const SetupPacket& setup)
{
    dfuRequestsSinceAttach_++;
    if (setup.bRequest < DFU_REQUEST_COUNT)
        requests_[setup.bRequest]++;
    else
        unknownRequests_++;
}

void DfuDevice::Advance(uint64_t nowMs)
{
    if (state_ == DFU_STATE_APP_DETACH && nowMs > detachStartMs_
        && nowMs - detachStartMs_ > detachWindowMs_)
        state_ = DFU_STATE_APP_IDLE;        // DFU 1.1, A.1.2: the detach time-out ran out
    if (state_ == DFU_STATE_DNBUSY && nowMs >= busyUntilMs_)
        state_ = DFU_STATE_DNLOAD_SYNC;     // DFU 1.1, A.2.5: the block is programmed
    if (state_ == DFU_STATE_MANIFEST && nowMs >= busyUntilMs_) {
        FinishManifestation();
        if (config_.attributes & DFU_ATTR_MANIFESTATION_TOLERANT) {
            state_ = DFU_STATE_MANIFEST_SYNC;
            manifestDone_ = true;
        } else {
            state_ = DFU_STATE_MANIFEST_WAIT_RESET;
        }
    }
}

// The one reset of the state machine: the first state of the current personality, nothing in
// progress.  The memory and the firmware's validity survive it.
void DfuDevice::ResetDfuState()
{
    state_ = mode_ == DfuMode::Runtime ? DFU_STATE_APP_IDLE : DFU_STATE_DFU_IDLE;
    status_ = DFU_STATUS_OK;
    detachStartMs_ = 0;
    detachWindowMs_ = 0;
    busyUntilMs_ = 0;
    pendingBlock_.clear();
    blockPending_ = false;
    eraseNeeded_ = false;
    manifestDone_ = false;
    uploadOffset_ = 0;
    blockSeen_ = false;
    commit_.reset();
}

// A new personality: the device has left the bus and arrives again.
void DfuDevice::SwitchMode(DfuMode mode)
{
    mode_ = mode;
    SetTables(mode == DfuMode::Runtime ? runtimeTables_ : dfuTables_);
    dfuInterface_ = DfuInterfaceNumber(config_, mode);
    ResetDfuState();
    dfuRequestsSinceAttach_ = 0;
    fifo_.clear();
    reenumerations_++;
}

TransferResult DfuDevice::Invalid()
{
    state_ = DFU_STATE_ERROR;
    status_ = DFU_STATUS_ERR_STALLEDPKT;
    pendingBlock_.clear();
    blockPending_ = false;
    return Stalled();
}

// DFU 1.1, A.1: in appIDLE and appDETACH only DETACH (appIDLE), GETSTATUS and GETSTATE are valid;
// anything else stalls and leaves the device in appIDLE.
TransferResult DfuDevice::RuntimeRequest(const SetupPacket& setup, uint8_t* data, uint64_t nowMs)
{
    if (WellFormed(setup)) {
        switch (setup.bRequest) {
        case DFU_DETACH:
            if (state_ == DFU_STATE_APP_IDLE)
                return Detach(setup, nowMs);
            break;
        case DFU_GETSTATUS:
            return GetStatus(setup, data);
        case DFU_GETSTATE:
            return GetState(setup, data);
        default:
            break;
        }
    }
    state_ = DFU_STATE_APP_IDLE;
    return Stalled();
}

TransferResult DfuDevice::DfuModeRequest(const SetupPacket& setup, uint8_t* data, uint64_t nowMs)
{
    if (state_ == DFU_STATE_DNBUSY || state_ == DFU_STATE_MANIFEST) {
        earlyRequests_++;                   // DFU 1.1, A.2.5 / A.2.8: the host did not wait bwPollTimeout
        return Invalid();
    }
    if (!WellFormed(setup))
        return state_ == DFU_STATE_MANIFEST_WAIT_RESET ? Stalled() : Invalid();
    if (state_ == DFU_STATE_MANIFEST_WAIT_RESET) {
        if (setup.bRequest == DFU_GETSTATUS)
            return GetStatus(setup, data);
        if (setup.bRequest == DFU_GETSTATE)
            return GetState(setup, data);
        return Stalled();                   // only a reset leaves this state
    }
    switch (setup.bRequest) {
    case DFU_DNLOAD:    return Download(setup, data);
    case DFU_UPLOAD:    return Upload(setup, data);
    case DFU_GETSTATUS: return GetStatus(setup, data);
    case DFU_CLRSTATUS: return ClearStatus();
    case DFU_GETSTATE:  return GetState(setup, data);
    case DFU_ABORT:     return Abort();
    default:            return Invalid();   // DFU_DETACH has no meaning in DFU mode
    }
}

// DFU 1.1, 5.1: the device waits min(wValue, wDetachTimeOut) for the reset.  A WillDetach device
// does not wait: it leaves the bus when the request has completed.
TransferResult DfuDevice::Detach(const SetupPacket& setup, uint64_t nowMs)
{
    lastDetachTimeout_ = setup.wValue;
    TransferResult result = Acked();
    if (config_.attributes & DFU_ATTR_WILL_DETACH) {
        commit_ = Commit{Commit::Kind::SelfDetach, StatusAnswer{}};
        result.reattachAfterMs = config_.reattachMs;
        return result;
    }
    state_ = DFU_STATE_APP_DETACH;
    detachStartMs_ = nowMs;
    detachWindowMs_ = std::min<uint32_t>(setup.wValue, config_.detachTimeoutMs);
    return result;
}

// DFU 1.1, 6.1.1 and A.2.3 / A.2.6: a block in dfuIDLE starts a download, one in dfuDNLOAD-IDLE
// continues it, an empty one in dfuDNLOAD-IDLE ends it.
TransferResult DfuDevice::Download(const SetupPacket& setup, const uint8_t* data)
{
    if ((config_.attributes & DFU_ATTR_CAN_DNLOAD) == 0 || setup.wLength > config_.transferSize)
        return Invalid();
    if (state_ == DFU_STATE_DFU_IDLE) {
        if (setup.wLength == 0)
            return Invalid();
        eraseNeeded_ = true;
        blockSeen_ = false;
    } else if (state_ == DFU_STATE_DNLOAD_IDLE) {
        if (setup.wLength == 0) {
            state_ = DFU_STATE_MANIFEST_SYNC;
            manifestDone_ = false;
            return Acked();
        }
    } else {
        return Invalid();
    }
    if (blockSeen_ && setup.wValue != static_cast<uint16_t>(lastBlockNumber_ + 1))
        blockSequenceErrors_++;
    blockSeen_ = true;
    lastBlockNumber_ = setup.wValue;
    pendingBlock_.assign(data, data + setup.wLength);
    blockPending_ = true;
    state_ = DFU_STATE_DNLOAD_SYNC;
    return Acked(setup.wLength);
}

// DFU 1.1, 6.2: blocks of wLength until a short one, which ends the upload.
TransferResult DfuDevice::Upload(const SetupPacket& setup, uint8_t* data)
{
    if ((config_.attributes & DFU_ATTR_CAN_UPLOAD) == 0 || setup.wLength == 0
        || setup.wLength > config_.transferSize)
        return Invalid();
    if (state_ == DFU_STATE_DFU_IDLE)
        uploadOffset_ = 0;
    else if (state_ != DFU_STATE_UPLOAD_IDLE)
        return Invalid();
    const uint32_t n = std::min<uint32_t>(setup.wLength, writtenLength_ - uploadOffset_);
    if (n != 0)
        std::memcpy(data, memory_.data() + uploadOffset_, n);
    uploadOffset_ += n;
    state_ = n < setup.wLength ? DFU_STATE_DFU_IDLE : DFU_STATE_UPLOAD_IDLE;
    return Acked(n);
}

TransferResult DfuDevice::GetStatus(const SetupPacket& setup, uint8_t* data)
{
    const StatusAnswer answer = NextStatus();
    DFU_STATUS_WIRE wire{};
    wire.bStatus = answer.status;
    wire.bwPollTimeout[0] = static_cast<uint8_t>(answer.pollMs & 0xFF);
    wire.bwPollTimeout[1] = static_cast<uint8_t>((answer.pollMs >> 8) & 0xFF);
    wire.bwPollTimeout[2] = static_cast<uint8_t>((answer.pollMs >> 16) & 0xFF);
    wire.bState = answer.state;
    wire.iString = 0;
    TransferResult result = AnswerIn(setup, data, reinterpret_cast<const uint8_t*>(&wire), sizeof(wire));
    if (answer.state == DFU_STATE_MANIFEST && SelfReattachesAfterManifestation())
        result.reattachAfterMs = answer.pollMs + config_.reattachMs;
    commit_ = Commit{Commit::Kind::Status, answer};
    return result;
}

TransferResult DfuDevice::ClearStatus()
{
    if (state_ != DFU_STATE_ERROR)
        return Invalid();
    state_ = DFU_STATE_DFU_IDLE;
    status_ = DFU_STATUS_OK;
    return Acked();
}

TransferResult DfuDevice::GetState(const SetupPacket& setup, uint8_t* data)
{
    return AnswerIn(setup, data, &state_, sizeof(state_));
}

// DFU 1.1, A.2.3 / A.2.6 / A.2.10: ABORT returns to dfuIDLE from the idle states only.  An
// aborted download leaves the firmware invalid once it has erased.
TransferResult DfuDevice::Abort()
{
    if (state_ != DFU_STATE_DFU_IDLE && state_ != DFU_STATE_DNLOAD_IDLE && state_ != DFU_STATE_UPLOAD_IDLE)
        return Invalid();
    state_ = DFU_STATE_DFU_IDLE;
    status_ = DFU_STATUS_OK;
    uploadOffset_ = 0;
    return Acked();
}

// What a GETSTATUS in the current state answers: in dfuDNLOAD-SYNC and dfuMANIFEST-SYNC the
// transition it causes (DFU 1.1, A.2.4 / A.2.7), elsewhere the state as it is.
DfuDevice::StatusAnswer DfuDevice::NextStatus() const
{
    if (state_ == DFU_STATE_DNLOAD_SYNC) {
        if (!blockPending_)
            return StatusAnswer{DFU_STATUS_OK, 0, DFU_STATE_DNLOAD_IDLE};
        const uint64_t start = eraseNeeded_ ? 0 : writtenLength_;
        if (start + pendingBlock_.size() > config_.flashSize)
            return StatusAnswer{DFU_STATUS_ERR_ADDRESS, 0, DFU_STATE_ERROR};
        const uint32_t pollMs = config_.programMs + (eraseNeeded_ ? config_.eraseMs : 0);
        return StatusAnswer{DFU_STATUS_OK, pollMs, DFU_STATE_DNBUSY};
    }
    if (state_ == DFU_STATE_MANIFEST_SYNC) {
        if (manifestDone_)
            return StatusAnswer{DFU_STATUS_OK, 0, DFU_STATE_DFU_IDLE};
        return StatusAnswer{DFU_STATUS_OK, config_.manifestMs, DFU_STATE_MANIFEST};
    }
    return StatusAnswer{status_, 0, state_};
}

// The GETSTATUS has completed: the device is in the state it reported.  Its busy time starts
// when the host has the answer (after any delay of the transfer).
void DfuDevice::CommitStatus(const StatusAnswer& answer, const TransferResult& result, uint64_t nowMs)
{
    state_ = answer.state;
    status_ = answer.status;
    switch (answer.state) {
    case DFU_STATE_DNBUSY:
        ProgramPendingBlock();
        busyUntilMs_ = nowMs + result.delayMs + answer.pollMs;
        break;
    case DFU_STATE_MANIFEST:
        busyUntilMs_ = nowMs + result.delayMs + answer.pollMs;
        if (SelfReattachesAfterManifestation()) {
            // WillDetach without manifestation tolerance (DFU 1.1, 6.1.3): the device manifests
            // off the bus and comes back as the application.
            FinishManifestation();
            SwitchMode(DfuMode::Runtime);
        }
        break;
    case DFU_STATE_ERROR:
        pendingBlock_.clear();
        blockPending_ = false;
        break;
    default:
        break;
    }
}

void DfuDevice::ProgramPendingBlock()
{
    if (eraseNeeded_) {
        // Past writtenLength_ the memory is still erased: nothing is programmed but at its end,
        // and only what is programmed is held.
        memory_.clear();
        writtenLength_ = 0;
        firmwareValid_ = false;
        eraseNeeded_ = false;
    }
    memory_.insert(memory_.end(), pendingBlock_.begin(), pendingBlock_.end());
    writtenLength_ += static_cast<uint32_t>(pendingBlock_.size());
    pendingBlock_.clear();
    blockPending_ = false;
}

void DfuDevice::FinishManifestation()
{
    firmwareValid_ = true;
    manifestations_++;
}

bool DfuDevice::SelfReattachesAfterManifestation() const
{
    return (config_.attributes & DFU_ATTR_WILL_DETACH) != 0
        && (config_.attributes & DFU_ATTR_MANIFESTATION_TOLERANT) == 0;
}

}  // namespace hw
