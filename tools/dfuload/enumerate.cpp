/*
 * enumerate.cpp - DFU interfaces through SetupDi, and waiting for arrivals and departures.
 */
#include "enumerate.h"

#include <setupapi.h>
#include <stdio.h>

namespace dfuload {

namespace {

/* How often the interface list is looked at while waiting, in milliseconds. */
constexpr DWORD PollIntervalMs = 20;

} // namespace

bool DeviceFilter::Matches(const DfuTarget& device) const
{
    if (haveId && (device.idVendor != idVendor || device.idProduct != idProduct))
        return false;
    if (!path.empty() && device.path != path)
        return false;
    if (!serial.empty() && device.serial != serial)
        return false;
    return true;
}

std::string DeviceFilter::Describe() const
{
    std::string text;
    if (haveId) {
        char id[16];
        snprintf(id, sizeof id, "%04X:%04X", idVendor, idProduct);
        text += std::string("-d ") + id;
    }
    if (!path.empty())
        text += (text.empty() ? "" : " ") + std::string("--path ") + path;
    if (!serial.empty())
        text += (text.empty() ? "" : " ") + std::string("--serial ") + serial;
    return text;
}

std::vector<std::string> ListInterfacePaths()
{
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DFU, NULL, NULL,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    for (DWORD index = 0;; index++) {
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(set, NULL, &GUID_DEVINTERFACE_DFU, index, &interfaceData))
            break;      /* ERROR_NO_MORE_ITEMS */
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, NULL, 0, &required, NULL);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            continue;
        std::vector<char> buffer(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, required, NULL, NULL))
            paths.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::vector<ProbedDevice> ProbeDevices()
{
    std::vector<ProbedDevice> devices;
    for (const std::string& path : ListInterfacePaths()) {
        ProbedDevice probed;
        Failure failure;
        probed.readable = OpenTarget(path, &probed.device, &failure);
        if (probed.readable)
            CloseTarget(&probed.device);
        else
            probed.problem = failure.message;
        probed.device.path = path;
        devices.push_back(probed);
    }
    return devices;
}

bool SelectDevices(const DeviceFilter& filter, std::vector<DfuTarget>* chosen, Failure* failure)
{
    chosen->clear();
    std::vector<ProbedDevice> devices = ProbeDevices();
    std::string unreadable;
    for (const ProbedDevice& p : devices) {
        if (p.readable && filter.Matches(p.device))
            chosen->push_back(p.device);
        else if (!p.readable)
            unreadable += "; " + p.device.path + ": " + p.problem;
    }
    if (!chosen->empty())
        return true;
    if (devices.empty())
        return failure->Set(ExitNoDevice, "no DFU device found");
    return failure->Set(ExitNoDevice,
                        "no DFU device matches " + filter.Describe() + " (" +
                            std::to_string(devices.size()) + " found; 'dfuload list' shows them)" +
                            unreadable);
}

bool WaitForDevice(const std::function<bool(const DfuTarget&)>& wanted, uint32_t timeoutMs,
                   DfuTarget* found)
{
    DWORD start = GetTickCount();
    for (;;) {
        for (const ProbedDevice& p : ProbeDevices()) {
            if (p.readable && wanted(p.device)) {
                *found = p.device;
                return true;
            }
        }
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(PollIntervalMs);
    }
}

bool WaitForDeparture(const DfuTarget& device, uint32_t timeoutMs)
{
    DWORD start = GetTickCount();
    while (StillConnected(device)) {
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(PollIntervalMs);
    }
    return true;
}

} // namespace dfuload
