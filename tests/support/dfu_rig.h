// dfu_rig.h - a machine with the DFU driver and one simulated DFU device, seen as a firmware
// loader sees it (the Win32-shaped layer above) and as the bus sees it (the bus's observer and
// the device model below).  Shared by the transport tests (usbdrv) and the loader's-eye tests
// (dispatch).
#pragma once

#include "machine_test.h"

#include "dfuentry.h"
#include "dfuioctl.h"
#include "dfumachine.h"

#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dfutest {

using Bytes = std::vector<uint8_t>;

// What one Win32 call handed back.
struct Reply {
    bool  ok = false;
    DWORD error = ERROR_SUCCESS;    // GetLastError when !ok
    DWORD bytes = 0;                // bytes returned, read or written
    Bytes data;                     // the output buffer, cut to `bytes`
};

// An open file (a handle) that closes itself.
class File {
public:
    File() = default;
    explicit File(HANDLE h) : h_(h) {}
    File(File&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
    File& operator=(File&& other) noexcept
    {
        Close();
        h_ = other.h_;
        other.h_ = INVALID_HANDLE_VALUE;
        return *this;
    }
    ~File() { Close(); }
    bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return h_; }
    void Close()
    {
        if (Valid())
            CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

inline Reply Ioctl(HANDLE h, DWORD code, const Bytes& input, DWORD outputLength)
{
    Reply r;
    Bytes in = input;
    r.data.assign(outputLength, 0xEE);
    SetLastError(ERROR_SUCCESS);
    r.ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), (DWORD)in.size(),
                           outputLength ? r.data.data() : nullptr, outputLength, &r.bytes, nullptr) != FALSE;
    r.error = r.ok ? ERROR_SUCCESS : GetLastError();
    r.data.resize(r.ok ? std::min<DWORD>(r.bytes, outputLength) : 0);
    return r;
}

inline Reply Read(HANDLE h, DWORD length)
{
    Reply r;
    r.data.assign(length, 0xEE);
    r.ok = ReadFile(h, length ? r.data.data() : nullptr, length, &r.bytes, nullptr) != FALSE;
    r.error = r.ok ? ERROR_SUCCESS : GetLastError();
    r.data.resize(std::min<DWORD>(r.bytes, length));
    return r;
}

inline Reply Write(HANDLE h, const Bytes& data)
{
    Reply r;
    r.ok = WriteFile(h, data.empty() ? nullptr : data.data(), (DWORD)data.size(), &r.bytes, nullptr) != FALSE;
    r.error = r.ok ? ERROR_SUCCESS : GetLastError();
    return r;
}

inline uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
inline void PutLe16(Bytes& b, size_t at, uint16_t v) { b[at] = (uint8_t)v; b[at + 1] = (uint8_t)(v >> 8); }

// Input of the DFU codes: [block number,] the configuration descriptor [, the block's data].
inline Bytes DfuInput(const Bytes& configuration, std::optional<uint16_t> block = std::nullopt,
                      const Bytes& data = {})
{
    Bytes in;
    if (block) {
        in.push_back((uint8_t)*block);
        in.push_back((uint8_t)(*block >> 8));
    }
    in.insert(in.end(), configuration.begin(), configuration.end());
    in.insert(in.end(), data.begin(), data.end());
    return in;
}

// Every request the bus saw, kept for the test to look at.
class BusLog {
public:
    void Attach(standin::UsbBus& bus)
    {
        bus_ = &bus;
        cookie_ = bus.AddObserver([this](const standin::UsbRequestEvent& e) {
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back(e);
            events_.back().data = nullptr;      // valid only during the call: copied instead
            data_.emplace_back(e.data ? Bytes(e.data, e.data + e.length) : Bytes());
            if (inspect)
                inspect(e);
        });
    }
    // Called for each event while the request block is still the driver's, for a test that must
    // look into it; set it before the traffic it watches.
    std::function<void(const standin::UsbRequestEvent&)> inspect;
    void Detach()
    {
        if (bus_)
            bus_->RemoveObserver(cookie_);
        bus_ = nullptr;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.clear();
        data_.clear();
    }
    std::vector<standin::UsbRequestEvent> Events()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    // Submitted requests of the driver (the hub's own left out) matching the code and function.
    std::vector<standin::UsbRequestEvent> Submitted(ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB,
                                                    std::optional<USHORT> function = std::nullopt)
    {
        std::vector<standin::UsbRequestEvent> out;
        for (const auto& e : Events())
            if (e.phase == standin::UsbRequestEvent::Phase::Submit && e.irp && e.ioControlCode == code &&
                (!function || e.function == *function))
                out.push_back(e);
        return out;
    }
    std::vector<standin::UsbRequestEvent> Completed(ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB,
                                                    std::optional<USHORT> function = std::nullopt)
    {
        std::vector<standin::UsbRequestEvent> out;
        for (const auto& e : Events())
            if (e.phase == standin::UsbRequestEvent::Phase::Complete && e.irp && e.ioControlCode == code &&
                (!function || e.function == *function))
                out.push_back(e);
        return out;
    }
    // The data stage of the completion with this id (IN data), or of the submit (OUT data).
    Bytes DataOf(uint64_t id, standin::UsbRequestEvent::Phase phase)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i < events_.size(); i++)
            if (events_[i].id == id && events_[i].phase == phase)
                return data_[i];
        return {};
    }
private:
    standin::UsbBus* bus_ = nullptr;
    uint64_t cookie_ = 0;
    std::mutex lock_;
    std::vector<standin::UsbRequestEvent> events_;
    std::vector<Bytes> data_;                   // the data stage of each event, copied
};

// The machine: the Plug and Play manager with the driver registered for the device's hardware
// IDs (as an INF would), the USB bus, and the device plugged and started.
class DfuDriverTest : public MachineTest {
protected:
    // Adjust in the test's constructor; SetUp builds the device from them.
    hw::DfuDeviceConfig config;
    standin::UsbCompletion completion = standin::UsbCompletion::Deferred;
    // Builds the device from config; a test may set a model that lies in ways the record lacks.
    std::function<std::shared_ptr<hw::DfuDevice>(const hw::DfuDeviceConfig&)> makeDevice =
        [](const hw::DfuDeviceConfig& c) { return std::make_shared<hw::DfuDevice>(c); };

    std::shared_ptr<hw::DfuDevice> device;
    standin::PnpManager* pnp = nullptr;
    standin::UsbBus* bus = nullptr;
    unsigned port = 0;
    BusLog log;
    standin::TraceStore* trace = nullptr;           // outlives the machine: kept after tear-down

    void SetUp() override
    {
        MachineTest::SetUp();
        if (HasFatalFailure())
            return;
        parts_ = std::make_unique<standin::DfuMachine>(M());
        trace = &parts_->Trace();
        pnp = &parts_->Pnp();
        bus = &parts_->Bus();
        device = makeDevice(config);
        port = parts_->Plug(device);
        bus->SetCompletion(port, completion);
        pnp->WaitIdle();
        log.Attach(*bus);
    }

    void TearDown() override
    {
        log.Detach();
        // The device leaves by surprise; the manager removes its stack and unloads the driver, so
        // that the machine's tear-down sees every block the driver should have released.
        if (parts_)
            parts_->UnplugAll();
        MachineTest::TearDown();
    }

    // The device's interface path, as the setup API hands it out.
    std::string DevicePath()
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
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr))
                path = detail->DevicePath;
        }
        SetupDiDestroyDeviceInfoList(set);
        return path;
    }

    // Opens the device itself (empty name) or a pipe ("\NAME").
    File Open(const std::string& name = "")
    {
        std::string path = DevicePath();
        if (!name.empty())
            path += "\\" + name;
        return File(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    }

    // The device's whole configuration descriptor, as the device holds it.
    Bytes Configuration() { return device->Tables().configuration; }

    PDEVICE_OBJECT Pdo() { return bus->Pdo(port); }

    // Kernel time, milliseconds since boot.
    uint64_t Now() { return M().UptimeMs(); }

    // Class requests to an interface that the bus saw submitted, in order.
    std::vector<hw::SetupPacket> ClassSetups()
    {
        std::vector<hw::SetupPacket> out;
        for (const auto& e : log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CLASS_INTERFACE))
            out.push_back(e.setup);
        return out;
    }

    // The trace channel's texts so far; its writer wakes once a second, so a second passes first.
    std::vector<std::string> TraceTexts()
    {
        M().Sleep(1100);
        return trace->Texts();
    }

    // The driver's blocks of its own modules still allocated (the trace channel's records, which
    // come and go on their own, left out).
    size_t DriverBlocks()
    {
        size_t n = 0;
        for (const auto& b : M().OutstandingPool())
            n += b.tag == DFU_POOL_TAG && (b.site.find("usb.cpp") != std::string::npos ||
                                           b.site.find("dispatch.cpp") != std::string::npos);
        return n;
    }

    size_t CountDebuggerLines(const std::string& text)
    {
        size_t n = 0;
        for (const auto& line : M().DebuggerLines())
            n += line.find(text) != std::string::npos;
        return n;
    }

private:
    std::unique_ptr<standin::DfuMachine> parts_;
};

}  // namespace dfutest
