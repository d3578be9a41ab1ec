// dfuconfig.h - the record that describes one simulated DFU device, and its text form.
//
// The loader's "--sim KEY=VALUE,..." option and the tests build devices from it.  Every field
// has the value the simulated device has unless told otherwise.
#pragma once

#include "faults.h"
#include <platform/usbdevice.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dfuproto.h"

namespace hw {

// The personality a DFU device shows: the application (runtime, interface protocol 1) or the
// DFU mode (interface protocol 2, DFU 1.1, 4.2).
enum class DfuMode { Runtime, Dfu };

// Descriptor layout variants for the driver's edge cases.  They combine, except
// that noDfuInterface leaves nothing for the other three to change.
struct DfuLayout {
    bool twoDfuInterfaces = false;          // a second DFU interface after the first (its own functional descriptor)
    bool dfu10Functional = false;           // 7-byte DFU 1.0 functional descriptor (no bcdDFUVersion)
    bool endpointBeforeFunctional = false;  // the DFU interface's endpoints sit between it and its functional
                                            // descriptor: the bulk pair (DFU mode with bulk), else an interrupt IN 0x83
    bool noDfuInterface = false;            // no interface of class 0xFE subclass 1 at all
};

struct DfuDeviceConfig {
    // ---- identity
    uint16_t    vendorId = 0x6666;
    uint16_t    runtimeProductId = 0xD0F0;
    uint16_t    dfuProductId = 0xD0F1;
    uint16_t    bcdDevice = 0x0100;
    std::string serial = "SIM0001";         // printable ASCII, at most 126 characters
    UsbSpeed    speed = UsbSpeed::Full;

    // ---- the functional descriptor (DFU 1.1, 4.1.3)
    uint8_t  attributes = DFU_ATTR_CAN_DNLOAD | DFU_ATTR_CAN_UPLOAD | DFU_ATTR_MANIFESTATION_TOLERANT;
    uint16_t detachTimeoutMs = 1000;        // wDetachTimeOut
    uint16_t transferSize = 1024;           // wTransferSize: the longest DNLOAD/UPLOAD data stage accepted
    uint16_t bcdDfu = DFU_VERSION_1_1;      // bcdDFUVersion
    DfuLayout layout;

    // ---- behaviour
    DfuMode  startMode = DfuMode::Runtime;
    bool     firmwareValid = true;          // a valid application is in memory (DFU 1.1, A.1: where a reset leads)
    uint32_t flashSize = 64 * 1024;         // bytes of firmware memory; it starts erased (0xFF)
    uint32_t initialImageLength = 0;        // bytes of the preloaded image, see DfuImagePatternByte
    uint32_t programMs = 5;                 // busy time per DNLOAD block, reported as its bwPollTimeout
    uint32_t eraseMs = 20;                  // extra busy time of a download's first block, which erases the memory
    uint32_t manifestMs = 50;               // manifestation time, reported as bwPollTimeout in dfuMANIFEST-SYNC
    uint32_t reattachMs = 100;              // WillDetach: time between leaving the bus and coming back

    // ---- optional bulk endpoints: 0x81 IN, 0x02 OUT, a loopback FIFO
    bool     bulk = false;
    uint32_t bulkFifoSize = 64 * 1024;      // bytes the FIFO holds; a write that does not fit is never answered
    bool     bulkEmptyReadZeroLength = false; // reading an empty FIFO: false = never answered (NAK), true = 0 bytes

    // ---- faults installed at construction
    std::vector<FaultRule> faults;
    // The N-th DFU request (1-based) the host sends fails on the wire: the device does not answer
    // its tokens and the host controller gives up on it.  The bus, not the device, acts on it, so
    // the device never sees that request; 0: none.
    uint32_t wireFailAt = 0;

    // ---- where the host program keeps the device between runs (DfuKeptState); the model
    // itself reads and writes no file
    std::string stateFile;
};

// The longest time bwPollTimeout can state: 3 bytes of milliseconds.
inline constexpr uint32_t kDfuMaxPollTimeoutMs = 0xFFFFFF;
// The largest firmware memory the model accepts, to keep a mistyped size from eating the host.
inline constexpr uint32_t kDfuMaxFlashSize = 16u * 1024 * 1024;

// Empty when the record describes a device the model can build; else what is wrong with it.
std::string ValidateDfuDeviceConfig(const DfuDeviceConfig& config);

// Parses "KEY=VALUE,..." on top of *config (usually the defaults).  On success *config holds the
// result and the return value is empty; on failure *config is untouched and the return value says
// which item is wrong and why.  Keys:
//   vid, pid, dfupid, bcd, bcddfu, attrs      hexadecimal, with or without 0x (as lsusb prints them)
//   serial=TEXT                               printable ASCII, no comma
//   flash, transfer, fifo, image=SIZE         bytes, decimal or 0x hexadecimal, K (1024) or M suffix
//   detach, poll, erase, manifest, reattach=MS  decimal milliseconds (poll = programming time per block)
//   mode=runtime|dfu   speed=full|high   firmware=valid|invalid   bulk[=on|off]
//   layout=NAME[+NAME...]  with NAME one of standard, two-dfu, dfu10, endpoint-first, no-dfu,
//                          big-transfer (shorthand for transfer=8192)
//   state=FILE                                the file that keeps memory and DFU state between runs
//   stall-at=N, hang-at=N                     stall / never answer the N-th DFU request (1-based)
//   short-at=N:K, delay-at=N:MS               answer the N-th DFU request with at most K bytes / MS late
//   fail-at=N                                 the N-th DFU request fails on the wire (wireFailAt)
// "DFU request" means a class request to an interface, which on this device are the DFU requests.
std::string ParseDfuDeviceConfig(std::string_view text, DfuDeviceConfig* config);

// Byte `offset` of the preloaded image: differs between neighbouring 256-byte blocks, so that a
// block read in the wrong place shows.
uint8_t DfuImagePatternByte(uint32_t offset);

}  // namespace hw
