// pnptest.h - what the Plug and Play tests share: a machine with the trace driver's store and the
// Plug and Play manager, the driver registered for a hardware ID, and user-mode handles on a
// device's interface.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <platform/pnp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dfuentry.h"
#include "dfumachine.h"
#include "dfuioctl.h"
#include "machine_test.h"
#include "tracestore.h"

#include "kernel/io.h"

namespace pnptest {

// The DFU interface instance registered on the PDO.
inline std::optional<standin::io::InterfaceInstance> InterfaceOf(PDEVICE_OBJECT pdo)
{
    for (const auto& i : standin::io::Interfaces(&GUID_DEVINTERFACE_DFU))
        if (i.pdo == pdo)
            return i;
    return std::nullopt;
}

// Opens the device (or, with a name, a pipe) as a user-mode program does: the interface's path
// as the setup API hands it out ("\\?\..."), optionally followed by "\name".
inline HANDLE Open(PDEVICE_OBJECT pdo, const std::u16string& name = u"")
{
    auto i = InterfaceOf(pdo);
    if (!i || !i->enabled)
        return INVALID_HANDLE_VALUE;
    std::u16string path = u"\\\\?\\" + i->linkName.substr(4) + (name.empty() ? u"" : u"\\" + name);
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A control code served without the bus: refused while the device is not connected.
inline BOOL SetTimeout(HANDLE handle)
{
    UCHAR tenths = 50;
    DWORD returned = 0;
    return DeviceIoControl(handle, IOCTL_SET_READ_TIMEOUT, &tenths, 1, nullptr, 0, &returned, nullptr);
}

// A control code that reaches the bus: the device descriptor.
inline BOOL GetDeviceDescriptor(HANDLE handle, std::vector<UCHAR>* out = nullptr)
{
    UCHAR buffer[64];
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, buffer, sizeof buffer, &returned, nullptr);
    if (out)
        out->assign(buffer, buffer + returned);
    return ok;
}

class PnpMachineTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        trace_ = std::make_unique<standin::TraceStore>(standin::TraceStore::Load::Now);
        pnp_ = &standin::PnpManager::Attach(M());
    }

    standin::PnpManager& Pnp() { return *pnp_; }
    standin::TraceStore& Trace() { return *trace_; }

    size_t DebuggerLinesWith(const std::string& text)
    {
        std::vector<std::string> lines = M().DebuggerLines();
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    // The count of trace records once the channel's writer has written what is queued (it wakes
    // once a second), and the texts written since such a mark.
    size_t TraceMark()
    {
        M().Sleep(2000);
        return trace_->Count();
    }
    std::vector<std::string> TraceTextsSince(size_t from)
    {
        M().Sleep(2000);
        std::vector<std::string> texts = trace_->Texts();
        return std::vector<std::string>(texts.begin() + std::min(from, texts.size()), texts.end());
    }

    // Pool the driver holds now.
    size_t DriverPoolBlocks()
    {
        std::vector<standin::PoolBlock> blocks = M().OutstandingPool();
        return size_t(std::count_if(blocks.begin(), blocks.end(),
                                    [](const standin::PoolBlock& b) { return b.driver == "dfudrv"; }));
    }

private:
    std::unique_ptr<standin::TraceStore> trace_;
    standin::PnpManager* pnp_ = nullptr;
};

}  // namespace pnptest
