// rig.cpp - the fuzz targets' machine.
#include "rig.h"

#include "dfuload/enumerate.h"

#include <cstdio>

namespace dfufuzz {

namespace {

constexpr uint64_t kSettleTimeoutMs = 60 * 1000;    // a cycled device is back after ~100 ms

}  // namespace

Rig::Rig(standin::Machine& machine, FailHandler fail)
    : machine_(machine), fail_(std::move(fail)), dfu_(machine)
{
}

Rig::~Rig()
{
    // port_ is 0 before Plug and again after Unplug, so an input that already unplugged its device
    // is not unplugged a second time here.
    if (port_)
        Unplug();
}

void Rig::Plug(std::shared_ptr<hw::DfuDevice> device)
{
    port_ = dfu_.Plug(std::move(device));
    dfu_.WaitIdle();
}

void Rig::Unplug()
{
    dfu_.Unplug(port_);
    port_ = 0;
}

bool Rig::Plugged()
{
    // A port number alone is not enough: the bus is also asked whether it still has a device
    // there.
    return port_ != 0 && dfu_.Bus().Device(port_) != nullptr;
}

void Rig::Settle()
{
    standin::UsbBus& bus = dfu_.Bus();
    // Pending work has to finish first, or the test below could see the PDO of a device that is
    // about to leave.
    dfu_.WaitIdle();
    if (!Plugged() || bus.Pdo(port_))
        return;
    // Left and coming back: wait for the arrival after the one that is gone (a device that
    // fails its enumeration stays without a PDO).
    if (bus.WaitForArrival(port_, bus.Arrivals(port_), kSettleTimeoutMs))
        dfu_.WaitIdle();
}

void Rig::CheckDriverPoolEmpty(const char* when)
{
    size_t left = 0;
    std::string first;
    for (const standin::PoolBlock& b : machine_.OutstandingPool()) {
        if (b.driver != "dfudrv")
            continue;
        // Counts every matching block but keeps the site and size of the first one alone, so the
        // report stays one line.
        if (left++ == 0)
            first = b.site + ", " + std::to_string(b.size) + " bytes";
    }
    if (left)
        Fail(std::to_string(left) + " pool blocks of the driver left " + when + ", the first from " + first);
}

std::string Rig::DevicePath()
{
    std::vector<dfuload::ListedDevice> devices = dfuload::ListDevices();
    return devices.empty() ? std::string() : devices.front().path;
}

HANDLE Rig::Open(const std::string& name)
{
    std::string path = DevicePath();
    if (path.empty())
        return INVALID_HANDLE_VALUE;
    if (!name.empty())
        path += "\\" + name;
    // Both share modes are granted so that several handles can be open on the device at the same
    // time.
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

void Rig::ForgetTraces()
{
    dfu_.Trace().Clear();
    machine_.ClearDebugger();
}

long Ioctl(Rig& rig, HANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength)
{
    // The count starts as a huge value, so a call that succeeds without setting it normally fails
    // the check below: 0xDEADBEEF is above an output length of 18.
    DWORD bytes = 0xDEADBEEF;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inLength, out, outLength, &bytes, nullptr);
    if (ok && bytes > outLength) {
        char text[120];
        snprintf(text, sizeof text, "control code 0x%lX returned %lu bytes into an output of %lu", (unsigned long)code,
                 (unsigned long)bytes, (unsigned long)outLength);
        rig.Fail(text);
    }
    return ok ? long(bytes) : -1;
}

}  // namespace dfufuzz
