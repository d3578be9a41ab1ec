// opens.cpp - opens with odd names, mixed with reads, writes, control codes and closes.
//
// Each input plugs a fresh device (the driver hands out its two pipe slots once per device),
// opens, reads, writes and closes in the order the input says, closes what is left, and unplugs
// the device: the driver is unloaded with it, and no block of its pool may be left.  The device
// has a bulk loopback that answers an empty read with nothing, so no read waits for ever.
#include "fuzzinput.h"
#include "targets.h"

#include "dfuioctl.h"
#include "dfudevice.h"

#include <winioctl.h>

#include <algorithm>
#include <string>

namespace dfufuzz {

namespace {

constexpr size_t kMaxHandles = 6;
constexpr size_t kMaxSteps = 24;
// Around 32768 characters: the longest name whose byte count fits a file object's 16 bits, and
// longer ones.
constexpr size_t kLongestName = 32768;

std::string PickName(FuzzInput& in)
{
    static const char* const kNames[] = {
        "", "\\", "IN", "OUT", "PIPE00", "PIPE01", "IN\\", "\\IN", "IN\\sub", "a\\b\\c", "IN:stream",
        "OUT::$DATA", ":", ".", "..", "..\\..", "nul", "COM1", "\\\\", "pipe 1",
    };
    switch (in.Below(4)) {
    case 0: {
        std::string name(in.Flag() ? 255 + in.Below(3) : kLongestName - 2 + in.Below(4), 'P');
        return name;
    }
    case 1: {
        std::string name;
        for (uint8_t c : in.Bytes(40))
            name.push_back(c ? char(c) : '0');     // a NUL would end the name
        return name;
    }
    default:
        return kNames[in.Below(std::size(kNames))];
    }
}

hw::DfuDeviceConfig Device(FuzzInput& in)
{
    hw::DfuDeviceConfig c;
    c.bulk = true;
    c.bulkEmptyReadZeroLength = true;
    c.bulkFifoSize = uint32_t(kMaxSteps * DFU_MAX_PIPE_TRANSFER);   // no write waits for room
    c.startMode = in.Flag() ? hw::DfuMode::Dfu : hw::DfuMode::Runtime;
    return c;
}

}  // namespace

void FuzzOpens(Rig& rig, const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    rig.Plug(std::make_shared<hw::DfuDevice>(Device(in)));
    std::vector<HANDLE> handles;
    for (size_t step = 0; step < kMaxSteps && !in.Empty(); step++) {
        const size_t which = handles.empty() ? 0 : in.Below(handles.size());
        switch (in.Below(5)) {
        case 0:
        case 1:
            if (handles.size() < kMaxHandles) {
                HANDLE h = rig.Open(PickName(in));
                if (h != INVALID_HANDLE_VALUE)
                    handles.push_back(h);
            }
            break;
        case 2:
            if (!handles.empty()) {
                DWORD length = in.Flag() ? in.Word() : DWORD(in.Below(3)) * DFU_MAX_PIPE_TRANSFER / 2 + in.Below(2);
                Bytes buffer(length);
                DWORD bytes = 0;
                if (ReadFile(handles[which], length ? buffer.data() : nullptr, length, &bytes, nullptr) && bytes > length)
                    rig.Fail("a read returned more than it asked for");
            }
            break;
        case 3:
            if (!handles.empty()) {
                Bytes buffer = in.Bytes(64);
                buffer.resize(in.Flag() ? buffer.size() : std::min<size_t>(in.Word(), DFU_MAX_PIPE_TRANSFER), 0xA5);
                DWORD bytes = 0;
                if (WriteFile(handles[which], buffer.empty() ? nullptr : buffer.data(), DWORD(buffer.size()), &bytes,
                              nullptr) && bytes > buffer.size())
                    rig.Fail("a write took more than it was given");
            }
            break;
        default:
            if (!handles.empty()) {
                if (in.Flag()) {
                    uint8_t descriptor[18];
                    Ioctl(rig, handles[which], IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, descriptor, sizeof descriptor);
                } else {
                    CloseHandle(handles[which]);
                    handles.erase(handles.begin() + which);
                }
            }
            break;
        }
    }
    for (HANDLE h : handles)
        CloseHandle(h);
    rig.Unplug();
    rig.CheckDriverPoolEmpty("after the device and the driver went");
}

}  // namespace dfufuzz
