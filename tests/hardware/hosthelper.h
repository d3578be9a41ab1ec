// hosthelper.h - a minimal USB host for driving simulated devices in unit tests: it keeps the
// kernel clock the device is given and builds setup packets.  Only the device interface
// (hw::UsbDevice) is used, as the bus driver uses it.
#pragma once

#include "dfudevice.h"
#include <platform/usbdevice.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hwtest {

// Setup packets of the requests the tests send.
inline constexpr uint8_t kStdInDevice = hw::kRequestDirectionIn | hw::kRequestTypeStandard | hw::kRecipientDevice;
inline constexpr uint8_t kStdOutDevice = hw::kRequestTypeStandard | hw::kRecipientDevice;
inline constexpr uint8_t kStdInInterface = hw::kRequestDirectionIn | hw::kRequestTypeStandard | hw::kRecipientInterface;
inline constexpr uint8_t kStdOutInterface = hw::kRequestTypeStandard | hw::kRecipientInterface;
inline constexpr uint8_t kStdInEndpoint = hw::kRequestDirectionIn | hw::kRequestTypeStandard | hw::kRecipientEndpoint;
inline constexpr uint8_t kStdOutEndpoint = hw::kRequestTypeStandard | hw::kRecipientEndpoint;

// The answer of DFU_GETSTATUS, decoded.
struct DfuStatus {
    uint8_t  status = 0xEE;
    uint32_t pollMs = 0;
    uint8_t  state = 0xEE;
};

class Host {
public:
    explicit Host(hw::UsbDevice& device) : device_(device) {}

    uint64_t now = 0;                   // the kernel clock, ms
    void Wait(uint64_t ms) { now += ms; }

    hw::TransferResult In(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          uint16_t length, std::vector<uint8_t>* answer = nullptr)
    {
        std::vector<uint8_t> buffer(length + 16u, 0xCC);    // room behind, to catch overruns
        const hw::SetupPacket setup{type, request, value, index, length};
        const hw::TransferResult result = device_.Control(setup, buffer.data(), now);
        EXPECT_LE(result.length, length) << "the device returned more than wLength";
        for (size_t i = length; i < buffer.size(); i++)
            EXPECT_EQ(buffer[i], 0xCC) << "the device wrote past wLength at " << i;
        if (answer)
            answer->assign(buffer.begin(), buffer.begin() + std::min<uint32_t>(result.length, length));
        return result;
    }

    hw::TransferResult Out(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                           std::vector<uint8_t> data = {})
    {
        const hw::SetupPacket setup{type, request, value, index, static_cast<uint16_t>(data.size())};
        return device_.Control(setup, data.empty() ? nullptr : data.data(), now);
    }

    // ---- standard requests
    std::vector<uint8_t> Descriptor(uint8_t type, uint8_t index, uint16_t length,
                                    hw::Handshake expected = hw::Handshake::Ack)
    {
        std::vector<uint8_t> answer;
        const auto result = In(kStdInDevice, hw::kGetDescriptor, static_cast<uint16_t>(type << 8 | index),
                               type == hw::kDescriptorString && index != 0 ? hw::kLangIdEnglishUs : 0,
                               length, &answer);
        EXPECT_EQ(result.handshake, expected);
        return answer;
    }
    std::vector<uint8_t> Configuration()
    {
        const std::vector<uint8_t> header = Descriptor(hw::kDescriptorConfiguration, 0, 9);
        return Descriptor(hw::kDescriptorConfiguration, 0, hw::GetLe16(header.data() + 2));
    }
    hw::Handshake SetConfiguration(uint8_t value)
    {
        return Out(kStdOutDevice, hw::kSetConfiguration, value, 0).handshake;
    }

    // ---- DFU requests to interface `dfuInterface`
    uint16_t dfuInterface = hw::kRuntimeDfuInterfaceNumber;

    hw::TransferResult Detach(uint16_t timeoutMs)
    {
        return Out(DFU_REQUEST_TYPE_OUT, DFU_DETACH, timeoutMs, dfuInterface);
    }
    hw::TransferResult Download(uint16_t block, std::vector<uint8_t> data)
    {
        return Out(DFU_REQUEST_TYPE_OUT, DFU_DNLOAD, block, dfuInterface, std::move(data));
    }
    hw::TransferResult Upload(uint16_t block, uint16_t length, std::vector<uint8_t>* answer)
    {
        return In(DFU_REQUEST_TYPE_IN, DFU_UPLOAD, block, dfuInterface, length, answer);
    }
    DfuStatus GetStatus(hw::TransferResult* transfer = nullptr)
    {
        std::vector<uint8_t> answer;
        const hw::TransferResult result = In(DFU_REQUEST_TYPE_IN, DFU_GETSTATUS, 0, dfuInterface,
                                             DFU_GETSTATUS_LENGTH, &answer);
        if (transfer)
            *transfer = result;
        DfuStatus status;
        if (result.handshake == hw::Handshake::Ack && answer.size() == DFU_GETSTATUS_LENGTH) {
            status.status = answer[0];
            status.pollMs = answer[1] | answer[2] << 8 | answer[3] << 16;
            status.state = answer[4];
        }
        return status;
    }
    hw::TransferResult ClearStatus()
    {
        return Out(DFU_REQUEST_TYPE_OUT, DFU_CLRSTATUS, 0, dfuInterface);
    }
    uint8_t GetState(hw::Handshake* handshake = nullptr)
    {
        std::vector<uint8_t> answer;
        const auto result = In(DFU_REQUEST_TYPE_IN, DFU_GETSTATE, 0, dfuInterface, DFU_GETSTATE_LENGTH, &answer);
        if (handshake)
            *handshake = result.handshake;
        return answer.size() == 1 ? answer[0] : 0xEE;
    }
    hw::TransferResult Abort()
    {
        return Out(DFU_REQUEST_TYPE_OUT, DFU_ABORT, 0, dfuInterface);
    }

    // One block as a careful host sends it (DFU 1.1, 6.1.1): DNLOAD, then GETSTATUS until
    // dfuDNLOAD-IDLE, waiting each bwPollTimeout.  Returns the last status.
    DfuStatus DownloadBlock(uint16_t block, std::vector<uint8_t> data)
    {
        EXPECT_EQ(Download(block, std::move(data)).handshake, hw::Handshake::Ack);
        DfuStatus status = GetStatus();
        while (status.state == DFU_STATE_DNBUSY) {
            Wait(status.pollMs);
            status = GetStatus();
        }
        return status;
    }

    // The manifestation phase as a careful host runs it: the empty DNLOAD, then GETSTATUS
    // honouring the poll time until the device leaves dfuMANIFEST.
    DfuStatus Manifest(uint16_t block)
    {
        EXPECT_EQ(Download(block, {}).handshake, hw::Handshake::Ack);
        DfuStatus status = GetStatus();
        while (status.state == DFU_STATE_MANIFEST) {
            Wait(status.pollMs);
            status = GetStatus();
        }
        return status;
    }

private:
    hw::UsbDevice& device_;
};

// Bytes that differ from the device's preload pattern and from erased memory.
inline std::vector<uint8_t> TestImage(size_t length)
{
    std::vector<uint8_t> image(length);
    uint32_t x = 12345;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return image;
}

}  // namespace hwtest
