// capture.cpp - the capture file of the bus's traffic (see capture.h for its records).
#include "capture.h"

#include <usb.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cerrno>
#include <cstring>

namespace standin::usb {

namespace {

// The records are written as the host lays them out: the format is little-endian.
static_assert(std::endian::native == std::endian::little);

// ---- the pcap file
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;         // microsecond time stamps
constexpr uint16_t kPcapMajor = 2;
constexpr uint16_t kPcapMinor = 4;
constexpr uint32_t kSnapLength = 65535;             // bytes of a record kept, headers included
constexpr uint32_t kLinkTypeUsbPcap = 249;          // the platform's USB capture pseudo-header

// ---- the packet header's fields
constexpr uint16_t kRootHub = 1;                    // the bus field: the machine's one hub, counted from 1
constexpr uint8_t  kInfoCompletion = 0x01;          // info bit 0: the request comes back up the stack
constexpr uint8_t  kTransferInterrupt = 1;
constexpr uint8_t  kTransferControl = 2;
constexpr uint8_t  kTransferBulk = 3;
constexpr uint8_t  kTransferIrpInfo = 0xFE;         // a URB that moves nothing on the bus
constexpr uint8_t  kStageSetup = 0;
constexpr uint8_t  kStageComplete = 3;
constexpr uint8_t  kDirectionIn = 0x80;             // bit 7 of bmRequestType and of an endpoint address

constexpr int64_t  kUnixEpoch = 116444736000000000LL;   // 1970-01-01 in 100 ns since 1601
constexpr int64_t  kTicksPerSecond = 10000000;          // 100 ns
constexpr int64_t  kTicksPerMicrosecond = 10;
constexpr size_t   kWriteBuffer = 1 << 20;              // a download's records go out in a few writes

#pragma pack(push, 1)
struct PcapFileHeader {
    uint32_t magic;
    uint16_t versionMajor;
    uint16_t versionMinor;
    int32_t  thisZone;          // time stamps are UTC
    uint32_t sigFigs;
    uint32_t snapLength;
    uint32_t linkType;
};
struct PcapRecordHeader {
    uint32_t seconds;           // since 1970, UTC
    uint32_t microseconds;
    uint32_t included;          // bytes of the record in the file
    uint32_t original;          // bytes of the record as it was
};
struct PacketHeader {
    uint16_t headerLength;      // this header, with the stage byte of a control transfer
    uint64_t irpId;             // one request's submit and completion share it
    uint32_t status;            // USBD_STATUS; success at submit
    uint16_t function;          // URB_FUNCTION_*
    uint8_t  info;              // kInfoCompletion
    uint16_t bus;
    uint16_t device;            // the device's address
    uint8_t  endpoint;          // with kDirectionIn for an IN transfer
    uint8_t  transfer;          // kTransfer*
    uint32_t dataLength;        // the bytes after the header: SETUP packet and data stage
};
#pragma pack(pop)
static_assert(sizeof(PcapFileHeader) == 24);
static_assert(sizeof(PcapRecordHeader) == 16);
static_assert(sizeof(PacketHeader) == 27);

constexpr size_t kSetupLength = 8;

// What goes before the data of one record: the pcap record header, the packet header, the stage
// byte and the SETUP packet, as many of them as the record has.
struct Head {
    uint8_t bytes[sizeof(PcapRecordHeader) + sizeof(PacketHeader) + 1 + kSetupLength];
    size_t  size = 0;
    template <class T> void Put(const T& value)
    {
        std::memcpy(bytes + size, &value, sizeof value);
        size += sizeof value;
    }
};

void PutSetup(Head& head, const hw::SetupPacket& s)
{
    const uint8_t packet[kSetupLength] = {
        s.bmRequestType, s.bRequest,
        uint8_t(s.wValue), uint8_t(s.wValue >> 8),
        uint8_t(s.wIndex), uint8_t(s.wIndex >> 8),
        uint8_t(s.wLength), uint8_t(s.wLength >> 8),
    };
    head.Put(packet);
}

}  // namespace

bool Capture::Start(const std::string& path, int64_t bootTime)
{
    Stop();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    auto buffer = std::make_unique<char[]>(kWriteBuffer);
    std::setvbuf(file, buffer.get(), _IOFBF, kWriteBuffer);
    const PcapFileHeader header{kPcapMagic, kPcapMajor, kPcapMinor, 0, 0, kSnapLength, kLinkTypeUsbPcap};
    std::lock_guard guard(lock_);
    file_ = file;
    buffer_ = std::move(buffer);
    bootTime_ = bootTime;
    failed_ = false;
    error_ = 0;
    // The header goes out at once: a run that ends unexpectedly leaves a file that opens.
    if (std::fwrite(&header, sizeof header, 1, file_) != 1 || std::fflush(file_) != 0) Fail();
    active_.store(true, std::memory_order_release);
    return true;
}

void Capture::Flush()
{
    std::unique_lock guard(lock_, std::try_to_lock);
    if (guard.owns_lock() && file_ != nullptr) std::fflush(file_);
}

void Capture::Fail()
{
    if (!failed_) error_ = errno;
    failed_ = true;
}

bool Capture::Stop()
{
    std::lock_guard guard(lock_);
    active_.store(false, std::memory_order_release);
    if (file_ == nullptr) return true;
    if (std::fclose(file_) != 0) Fail();   // writes out the buffer
    file_ = nullptr;
    buffer_.reset();
    if (failed_) errno = error_;
    return !failed_;
}

void Capture::Write(const UsbRequestEvent& e)
{
    bool hubOwn = e.irp == nullptr;
    if (e.urb == nullptr && !hubOwn) return;   // a port request, or a submit without a URB
    bool complete = e.phase == UsbRequestEvent::Phase::Complete;
    uint32_t dataLength = e.data != nullptr ? e.length : 0;

    PacketHeader p{};
    p.headerLength = sizeof p;
    p.irpId = e.id;
    p.status = complete ? e.usbdStatus : USBD_STATUS_SUCCESS;
    p.function = hubOwn ? USHORT(URB_FUNCTION_CONTROL_TRANSFER) : e.function;
    p.info = complete ? kInfoCompletion : 0;
    p.bus = kRootHub;
    p.device = e.address;
    bool control = e.hasSetup;
    if (control) {
        p.headerLength += 1;
        p.transfer = kTransferControl;
        p.endpoint = e.setup.bmRequestType & kDirectionIn;
        p.dataLength = (complete ? 0 : kSetupLength) + dataLength;
    } else if (e.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        p.transfer = e.pipeType == UsbdPipeTypeInterrupt ? kTransferInterrupt : kTransferBulk;
        p.endpoint = e.endpoint;
        p.dataLength = dataLength;
    } else {
        p.transfer = kTransferIrpInfo;
        p.endpoint = e.endpoint;
        dataLength = 0;
    }

    int64_t since1970 = std::max<int64_t>(0, bootTime_ + int64_t(complete ? e.completeTime : e.submitTime) - kUnixEpoch);
    uint32_t original = p.headerLength + p.dataLength;
    PcapRecordHeader record{uint32_t(since1970 / kTicksPerSecond),
                            uint32_t(since1970 % kTicksPerSecond / kTicksPerMicrosecond),
                            std::min(original, kSnapLength), original};
    Head head;
    head.Put(record);
    head.Put(p);
    if (control) {
        head.Put(complete ? kStageComplete : kStageSetup);
        if (!complete) PutSetup(head, e.setup);
    }
    // The head always fits the snap length; the data stage is cut where the record is.
    size_t kept = std::min<size_t>(dataLength, record.included - (head.size - sizeof record));

    std::lock_guard guard(lock_);
    if (file_ == nullptr) return;
    if (std::fwrite(head.bytes, head.size, 1, file_) != 1) Fail();
    if (kept != 0 && std::fwrite(e.data, kept, 1, file_) != 1) Fail();
}

}  // namespace standin::usb
