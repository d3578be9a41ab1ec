// dfudevice.h - a simulated USB DFU 1.1 device.
//
// Two personalities, built once as constant descriptor tables (dfutables.cpp): the application
// (runtime: an application interface, then a DFU interface of protocol 1) and the DFU mode (a
// DFU interface of protocol 2).  The DFU state machine (dfudevice.cpp) is named as DFU 1.1 names
// it, has one reset routine, and commits the transitions that the standard ties to the
// completion of a request in one place, ControlCompleted, after the request has completed.
//
// Choices where the standard leaves one (each is tested):
// - A DNLOAD that would write past the flash is accepted; the GETSTATUS after it answers
//   errADDRESS in dfuERROR (as the status of the block, DFU 1.1, 6.1.2), and nothing of the block
//   is written.
// - A request in dfuDNBUSY or dfuMANIFEST before the bwPollTimeout of the GETSTATUS that entered
//   it has passed is invalid: stall, dfuERROR, errSTALLEDPKT.  EarlyRequests() counts them.
// - In dfuMANIFEST-WAIT-RESET only GETSTATUS and GETSTATE are answered; anything else stalls and
//   the state stays (only a reset leaves it).
// - A bus reset in DFU mode leads to the application when the firmware is valid (DFU 1.1,
//   appendix A), to dfuERROR with errFIRMWARE when not.  The reset(s) with which a host
//   enumerates a device that has just arrived are not such resets: a reset counts only after the
//   host sent a DFU request since the device arrived.
// - The firmware is invalid from the erase of a download's first block until its manifestation
//   ends; a download that is aborted or cut by a reset leaves it invalid.
// - A DETACH waits min(wValue, wDetachTimeOut) ms for the reset; the window includes its end.
// - UPLOAD with wLength 0 is invalid (the standard defines no empty upload).
// - Class requests to another interface than the first DFU interface (the second DFU interface
//   of the two-dfu layout included) and vendor requests stall and change nothing.
// - A DFU request that a fault rule stalls is a request the device refused: it enters dfuERROR
//   with errSTALLEDPKT (appIDLE in runtime mode), and the request is counted and its stall too.
//   A request that a fault rule never answers is not seen at all.
#pragma once

#include "dfuconfig.h"
#include "standarddevice.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dfuproto.h"

namespace hw {

// ---- the descriptor tables of the DFU device (dfutables.cpp)

// Bulk endpoints of the bulk option (loopback), and the interrupt endpoint that the
// endpoint-before-functional layout gives a DFU interface that has no endpoint of its own.
inline constexpr uint8_t kDfuBulkInEndpoint = 0x81;
inline constexpr uint8_t kDfuBulkOutEndpoint = 0x02;
inline constexpr uint8_t kDfuInterruptEndpoint = 0x83;

// Interface numbers: the application interface comes first in the runtime personality, so that
// the driver, which keeps the pipes of the first interface of the configuration, gets the bulk
// endpoints there.
inline constexpr uint8_t kAppInterfaceNumber = 0;
inline constexpr uint8_t kRuntimeDfuInterfaceNumber = 1;
inline constexpr uint8_t kDfuModeInterfaceNumber = 0;

// The functional descriptor of the second DFU interface of the two-dfu layout: values unlike the
// first's, so that a test sees which one a host read.
inline constexpr uint8_t  kSecondDfuAttributes = DFU_ATTR_CAN_UPLOAD;
inline constexpr uint16_t kSecondDfuDetachTimeoutMs = 250;
inline constexpr uint16_t kSecondDfuTransferSize = 64;

// String indices of the tables.
inline constexpr uint8_t kStringManufacturer = 1;
inline constexpr uint8_t kStringProduct = 2;
inline constexpr uint8_t kStringSerial = 3;
inline constexpr uint8_t kStringDfuInterface = 4;
inline constexpr uint8_t kStringAppInterface = 5;

// The 9-byte DFU 1.1 functional descriptor, or the 7-byte one of DFU 1.0 (no bcdDFUVersion).
Bytes BuildDfuFunctionalDescriptor(uint8_t attributes, uint16_t detachTimeoutMs,
                                   uint16_t transferSize, uint16_t bcdDfu, bool dfu10);
// The tables of one personality of the device that `config` describes.
DeviceTables BuildDfuTables(const DfuDeviceConfig& config, DfuMode mode);
// The number of the interface that the device serves DFU requests on, none with no-dfu.
std::optional<uint8_t> DfuInterfaceNumber(const DfuDeviceConfig& config, DfuMode mode);

// ---- what a device keeps while it stays powered: its memory, its mode and its DFU state

struct DfuKeptState {
    DfuMode  mode = DfuMode::Runtime;
    uint8_t  state = 0;
    uint8_t  status = 0;
    bool     firmwareValid = true;
    uint32_t flashSize = 0;
    std::vector<uint8_t> memory;            // what is programmed; the rest of the flash is erased
};

// As a file: a text line ("dfu-device-state 1 mode=dfu state=2 status=0 firmware=valid
// written=N flash=N") and the N bytes programmed after it.
std::vector<uint8_t> EncodeKeptState(const DfuKeptState& kept);
// Empty on success; else what is wrong with the bytes (or with them for a device of flashSize).
std::string DecodeKeptState(const std::vector<uint8_t>& bytes, uint32_t flashSize, DfuKeptState* kept);

// ---- the device

class DfuDevice : public StandardDevice {
public:
    // Throws std::invalid_argument when ValidateDfuDeviceConfig finds the record wrong.
    explicit DfuDevice(const DfuDeviceConfig& config = DfuDeviceConfig{});
    ~DfuDevice() override;

    const DfuDeviceConfig& Config() const { return config_; }

    // ---- state, for tests
    DfuMode  Mode() const;
    uint8_t  State() const;                 // bState, DFU_STATE_...
    uint8_t  Status() const;                // bStatus, DFU_STATUS_...
    bool     FirmwareValid() const;
    std::vector<uint8_t> Memory() const;    // the whole firmware memory, flashSize bytes
    uint32_t WrittenLength() const;         // bytes of the image in memory (preloaded or downloaded), what UPLOAD returns
    size_t   FifoLevel() const;             // bytes waiting in the bulk loopback FIFO

    // ---- kept between runs.  A transfer in progress is kept as its end by a power loss
    // would leave it: dfuERROR with errUNKNOWN, the firmware invalid after a cut download.
    DfuKeptState Kept() const;
    // Before the device is plugged: it arrives as it was kept.
    void Restore(const DfuKeptState& kept);

    // ---- counters, for tests
    uint32_t RequestCount(uint8_t dfuRequest) const;    // DFU requests by bRequest that reached the state machine
    uint32_t StalledCount(uint8_t dfuRequest) const;    // of those, the stalled ones
    uint32_t UnknownRequests() const;       // class requests to the DFU interface with bRequest >= DFU_REQUEST_COUNT
    uint32_t EarlyRequests() const;         // requests in dfuDNBUSY/dfuMANIFEST before the poll time passed
    uint32_t NonDfuRequests() const;        // class/vendor requests not addressed to the DFU interface
    uint32_t BlockSequenceErrors() const;   // DNLOAD blocks whose wValue was not the previous one + 1
    uint32_t Manifestations() const;        // manifestations completed
    uint32_t Reenumerations() const;        // personality changes (reset or self-detach)
    uint16_t LastDetachTimeout() const;     // wValue of the last DETACH

    static const char* StateName(uint8_t state);
    static const char* StatusName(uint8_t status);
    static const char* RequestName(uint8_t dfuRequest);

protected:
    TransferResult ClassOrVendorRequest(const SetupPacket& setup, uint8_t* data, uint64_t nowMs) override;
    void           ControlCompleted(const SetupPacket& setup, const TransferResult& result, uint64_t nowMs) override;
    void           ControlStalledByFault(const SetupPacket& setup, uint64_t nowMs) override;
    TransferResult EndpointTransfer(uint8_t endpointAddress, uint8_t* data, uint32_t length, uint64_t nowMs) override;
    bool           Reset(uint64_t nowMs) override;

private:
    // The answer of a GETSTATUS: the state it reports is the one the device enters when the
    // request completes.
    struct StatusAnswer {
        uint8_t  status;
        uint32_t pollMs;
        uint8_t  state;
    };
    // What ControlCompleted commits for the request in progress.
    struct Commit {
        enum class Kind { Status, SelfDetach } kind;
        StatusAnswer answer;
    };

    // Every routine below runs with lock_ held.
    bool ToDfuInterface(const SetupPacket& setup) const;
    void CountDfuRequest(const SetupPacket& setup);
    void Advance(uint64_t nowMs);
    void ResetDfuState();
    void SwitchMode(DfuMode mode);
    TransferResult Invalid();
    TransferResult RuntimeRequest(const SetupPacket& setup, uint8_t* data, uint64_t nowMs);
    TransferResult DfuModeRequest(const SetupPacket& setup, uint8_t* data, uint64_t nowMs);
    TransferResult Detach(const SetupPacket& setup, uint64_t nowMs);
    TransferResult Download(const SetupPacket& setup, const uint8_t* data);
    TransferResult Upload(const SetupPacket& setup, uint8_t* data);
    TransferResult GetStatus(const SetupPacket& setup, uint8_t* data);
    TransferResult ClearStatus();
    TransferResult GetState(const SetupPacket& setup, uint8_t* data);
    TransferResult Abort();
    StatusAnswer   NextStatus() const;
    void           CommitStatus(const StatusAnswer& answer, const TransferResult& result, uint64_t nowMs);
    void           ProgramPendingBlock();
    void           FinishManifestation();
    bool           SelfReattachesAfterManifestation() const;

    const DfuDeviceConfig config_;
    const DeviceTables    runtimeTables_;
    const DeviceTables    dfuTables_;

    DfuMode                mode_;
    std::optional<uint8_t> dfuInterface_;   // where DFU requests are served in the current personality

    // ---- the DFU state machine (DFU 1.1, 6 and appendix A)
    uint8_t  state_ = DFU_STATE_APP_IDLE;
    uint8_t  status_ = DFU_STATUS_OK;
    uint64_t detachStartMs_ = 0;            // appDETACH: when DETACH came
    uint32_t detachWindowMs_ = 0;           // appDETACH: how long a reset still leads to DFU mode
    uint64_t busyUntilMs_ = 0;              // dfuDNBUSY / dfuMANIFEST: when the poll time has passed
    Bytes    pendingBlock_;                 // dfuDNLOAD-SYNC: the block received, not yet programmed
    bool     blockPending_ = false;
    bool     eraseNeeded_ = false;          // the download in progress has not erased the memory yet
    bool     manifestDone_ = false;         // dfuMANIFEST-SYNC: manifestation has completed
    uint32_t uploadOffset_ = 0;             // dfuUPLOAD-IDLE: next byte of the image to send
    uint16_t lastBlockNumber_ = 0;
    bool     blockSeen_ = false;            // a block of the download in progress was received
    std::optional<Commit> commit_;          // set by the request in progress, taken by ControlCompleted
    uint32_t dfuRequestsSinceAttach_ = 0;   // 0: a reset now is the enumeration reset of a new arrival

    // ---- the memory
    Bytes    memory_;                       // the writtenLength_ bytes programmed; the rest is erased (0xFF)
    uint32_t writtenLength_ = 0;            // programmed since the last erase; the rest is erased
    bool     firmwareValid_ = true;

    // ---- the bulk loopback
    std::deque<uint8_t> fifo_;

    // ---- counters
    std::array<uint32_t, DFU_REQUEST_COUNT> requests_{};
    std::array<uint32_t, DFU_REQUEST_COUNT> stalls_{};
    uint32_t unknownRequests_ = 0;
    uint32_t earlyRequests_ = 0;
    uint32_t nonDfuRequests_ = 0;
    uint32_t blockSequenceErrors_ = 0;
    uint32_t manifestations_ = 0;
    uint32_t reenumerations_ = 0;
    uint16_t lastDetachTimeout_ = 0;
};

}  // namespace hw
