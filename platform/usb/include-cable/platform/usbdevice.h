// usbdevice.h - one USB device on one hub port, as the stand-in's USB bus driver sees it.
//
// The bus driver drives every simulated device through this interface: control transfers on
// endpoint 0, bulk and interrupt transfers on the other endpoints, and bus resets of the port.
// A device never reads a clock: every call carries the machine's kernel clock (milliseconds), and
// a device evaluates its timed behaviour (busy times, detach time-outs) from the value it is given
// at the next call.  That keeps every model deterministic.
//
// Pure C++: nothing here depends on the kernel stand-in, so that kernel headers (which define IN,
// OUT, OPTIONAL and friends as macros) may be included beside it.
#pragma once

#include <cstdint>
#include <string>

namespace hw {

enum class UsbSpeed { Full, High };

// The 8 bytes of a SETUP packet (USB 2.0, 9.3), in host byte order.
struct SetupPacket {
    uint8_t  bmRequestType;
    uint8_t  bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// How a transfer ends as the host controller sees it.
// NoAnswer: the device never completes this transfer (it NAKs for ever); the host must cancel it.
enum class Handshake { Ack, Stall, NoAnswer };

struct TransferResult {
    Handshake handshake = Handshake::Ack;
    uint32_t  length = 0;        // bytes moved in the data stage (IN: bytes returned, OUT: bytes accepted)
    uint32_t  delayMs = 0;       // device-side time before the transfer completes, in kernel-clock milliseconds
    uint32_t  reattachAfterMs = UINT32_MAX; // != UINT32_MAX: after this transfer completes the device leaves the bus and comes back (possibly as another personality) after that many ms
};

// The value of TransferResult::reattachAfterMs that means "the device stays on the bus".
inline constexpr uint32_t kStaysAttached = UINT32_MAX;

class UsbDevice {            // one device on one hub port
public:
    virtual ~UsbDevice();
    virtual UsbSpeed Speed() const;                       // default Full
    // Control transfer on endpoint 0. IN: write up to setup.wLength bytes into data. OUT: data holds setup.wLength bytes.
    virtual TransferResult Control(const SetupPacket& setup, uint8_t* data, uint64_t nowMs) = 0;
    // Bulk/interrupt transfer on a non-zero endpoint (bit 7 of the address = IN).
    virtual TransferResult Transfer(uint8_t endpointAddress, uint8_t* data, uint32_t length, uint64_t nowMs);  // default: Stall
    // USB bus reset on the port. Returns true when the device comes back as a different personality (new descriptors), which the bus treats as leaving and arriving again.
    virtual bool BusReset(uint64_t nowMs);
    // Identity used by the bus for hardware IDs and listing.
    virtual uint16_t VendorId() const;
    virtual uint16_t ProductId() const;
    virtual uint16_t BcdDevice() const;
    virtual std::string Serial() const;
};

// ---- USB 2.0 chapter 9 constants, for the models and for the bus that builds setup packets:
// the stand-in's one spelling of them (drivers and programs use the platform's usb100.h).
// Named apart from usb100.h's macros (USB_REQUEST_...), so both may be included.

// bmRequestType (USB 2.0, table 9-2).
inline constexpr uint8_t kRequestDirectionIn    = 0x80;   // bit 7: device to host
inline constexpr uint8_t kRequestTypeMask       = 0x60;   // bits 6..5
inline constexpr uint8_t kRequestTypeStandard   = 0x00;
inline constexpr uint8_t kRequestTypeClass      = 0x20;
inline constexpr uint8_t kRequestTypeVendor     = 0x40;
inline constexpr uint8_t kRequestRecipientMask  = 0x1F;   // bits 4..0
inline constexpr uint8_t kRecipientDevice       = 0x00;
inline constexpr uint8_t kRecipientInterface    = 0x01;
inline constexpr uint8_t kRecipientEndpoint     = 0x02;
inline constexpr uint8_t kRecipientOther        = 0x03;

// Standard request codes (USB 2.0, table 9-4).
inline constexpr uint8_t kGetStatus        = 0;
inline constexpr uint8_t kClearFeature     = 1;
inline constexpr uint8_t kSetFeature       = 3;
inline constexpr uint8_t kSetAddress       = 5;
inline constexpr uint8_t kGetDescriptor    = 6;
inline constexpr uint8_t kSetDescriptor    = 7;
inline constexpr uint8_t kGetConfiguration = 8;
inline constexpr uint8_t kSetConfiguration = 9;
inline constexpr uint8_t kGetInterface     = 10;
inline constexpr uint8_t kSetInterface     = 11;
inline constexpr uint8_t kSynchFrame       = 12;
inline constexpr uint8_t kStandardRequestCount = 13;

// Descriptor types (USB 2.0, table 9-5).
inline constexpr uint8_t kDescriptorDevice              = 1;
inline constexpr uint8_t kDescriptorConfiguration       = 2;
inline constexpr uint8_t kDescriptorString              = 3;
inline constexpr uint8_t kDescriptorInterface           = 4;
inline constexpr uint8_t kDescriptorEndpoint            = 5;
inline constexpr uint8_t kDescriptorDeviceQualifier     = 6;
inline constexpr uint8_t kDescriptorOtherSpeedConfig    = 7;

// Feature selectors (USB 2.0, table 9-6).
inline constexpr uint16_t kFeatureEndpointHalt       = 0;
inline constexpr uint16_t kFeatureDeviceRemoteWakeup = 1;

// Endpoint address and attributes (USB 2.0, table 9-13).
inline constexpr uint8_t kEndpointDirectionIn = 0x80;
inline constexpr uint8_t kEndpointNumberMask  = 0x0F;
inline constexpr uint8_t kEndpointTypeControl   = 0;
inline constexpr uint8_t kEndpointTypeIsochronous = 1;
inline constexpr uint8_t kEndpointTypeBulk      = 2;
inline constexpr uint8_t kEndpointTypeInterrupt = 3;

// The names of the standard requests, for logs ("GET_DESCRIPTOR", not 6); "?" for unknown codes.
const char* StandardRequestName(uint8_t bRequest);
const char* HandshakeName(Handshake handshake);

}  // namespace hw
