// usbdevice.cpp - the defaults of the device interface: a full-speed device with no endpoints
// besides endpoint 0 that ignores bus resets.
#include <platform/usbdevice.h>

namespace hw {

UsbDevice::~UsbDevice() = default;

UsbSpeed UsbDevice::Speed() const
{
    return UsbSpeed::Full;
}

TransferResult UsbDevice::Transfer(uint8_t endpointAddress, uint8_t* data, uint32_t length, uint64_t nowMs)
{
    TransferResult result;
    result.handshake = Handshake::Stall;    // a device without such an endpoint stalls it
    return result;
}

bool UsbDevice::BusReset(uint64_t nowMs)
{
    return false;
}

uint16_t UsbDevice::VendorId() const
{
    return 0;
}

uint16_t UsbDevice::ProductId() const
{
    return 0;
}

uint16_t UsbDevice::BcdDevice() const
{
    return 0;
}

std::string UsbDevice::Serial() const
{
    return std::string();
}

const char* StandardRequestName(uint8_t bRequest)
{
    static constexpr const char* kNames[kStandardRequestCount] = {
        "GET_STATUS", "CLEAR_FEATURE", "?", "SET_FEATURE", "?", "SET_ADDRESS", "GET_DESCRIPTOR",
        "SET_DESCRIPTOR", "GET_CONFIGURATION", "SET_CONFIGURATION", "GET_INTERFACE",
        "SET_INTERFACE", "SYNCH_FRAME",
    };
    return bRequest < kStandardRequestCount ? kNames[bRequest] : "?";
}

const char* HandshakeName(Handshake handshake)
{
    switch (handshake) {
    case Handshake::Ack:      return "ACK";
    case Handshake::Stall:    return "STALL";
    case Handshake::NoAnswer: return "no answer";
    }
    return "?";
}

}  // namespace hw
