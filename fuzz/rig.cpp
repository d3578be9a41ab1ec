// rig.cpp - the fuzz targets' machine.
#include "rig.h"

#include "dfudrv.h"

#include <setupapi.h>

#include <cstdio>
#include <cstring>

namespace dfufuzz {

namespace {

constexpr uint64_t kSettleTimeoutMs = 60 * 1000;    // a cycled device is back after ~100 ms

std::u16string HardwareId(uint16_t vendor, uint16_t product)
{
    char text[32];
    snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", vendor, product);
    return std::u16string(text, text + strlen(text));
}

}  // namespace

Rig::Rig(standin::Machine& machine, FailHandler fail) : machine_(machine), fail_(std::move(fail))
{
    trace_ = std::make_unique<standin::TraceStore>(standin::TraceStore::Load::Now);
    pnp_ = &standin::PnpManager::Attach(machine_);
    const hw::DfuDeviceConfig defaults;
    for (uint16_t product : { defaults.runtimeProductId, defaults.dfuProductId })
        pnp_->AddDriver(HardwareId(defaults.vendorId, product), u"dfudrv", DriverEntry);
    bus_ = &standin::UsbBus::Attach(machine_);
}

Rig::~Rig()
{
    if (Plugged())
        Unplug();
}

void Rig::Plug(std::shared_ptr<hw::UsbDevice> device)
{
    port_ = bus_->Plug(std::move(device));
    pnp_->WaitIdle();
}

void Rig::Unplug()
{
    if (bus_->Device(port_))
        bus_->Unplug(port_);
    pnp_->WaitIdle();
    port_ = 0;
}

bool Rig::Plugged() const
{
    return port_ != 0 && bus_->Device(port_) != nullptr;
}

std::shared_ptr<hw::UsbDevice> Rig::Device() const
{
    return port_ ? bus_->Device(port_) : nullptr;
}

void Rig::Settle()
{
    pnp_->WaitIdle();
    if (!Plugged() || bus_->Pdo(port_))
        return;
    // Left and coming back: wait for the arrival after the one that is gone.
    if (!bus_->WaitForArrival(port_, bus_->Arrivals(port_), kSettleTimeoutMs) && !bus_->Pdo(port_))
        return;     // a device that failed its enumeration stays without a PDO
    pnp_->WaitIdle();
}

void Rig::CheckDriverPoolEmpty(const char* when)
{
    size_t left = 0;
    std::string first;
    for (const standin::PoolBlock& b : machine_.OutstandingPool()) {
        if (b.driver != "dfudrv")
            continue;
        if (left++ == 0)
            first = b.site + ", " + std::to_string(b.size) + " bytes";
    }
    if (left)
        Fail(std::to_string(left) + " pool blocks of the driver left " + when + ", the first from " + first);
}

std::string Rig::DevicePath()
{
    std::string path;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DFU, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DFU, 0, &data)) {
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
        std::vector<char> buffer(need);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (need && SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr))
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

HANDLE Rig::Open(const std::string& name)
{
    std::string path = DevicePath();
    if (path.empty())
        return INVALID_HANDLE_VALUE;
    if (!name.empty())
        path += "\\" + name;
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

void Rig::ForgetTraces()
{
    trace_->Clear();
    machine_.ClearDebugger();
}

long Ioctl(Rig& rig, HANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength)
{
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
