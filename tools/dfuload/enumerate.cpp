/*
 * enumerate.cpp - DFU interfaces through SetupDi, and waiting for departures and arrivals.
 */
#include "enumerate.h"

#include <setupapi.h>
#include <stdio.h>
#include <string.h>

namespace dfuload {

namespace {

/* The intervals between looks while waiting, in milliseconds. */
constexpr DWORD FirstPollMs = 10;
// Doubling from 10 gives 20, 40, 80, 160 and 320; the next step would be 640 and is held at 500.
constexpr DWORD LongestPollMs = 500;

// ASCII letters only, independent of the locale; other bytes pass through unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

bool SameText(const std::string& a, const std::string& b)
{
    // Equal lengths are settled first, so the loop can index b by the size of a.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

/* The four hexadecimal digits after "VID_" (or "PID_") in a hardware ID. */
bool IdField(const std::string& id, const char* key, uint16_t* value)
{
    std::string upper;
    for (char c : id)
        upper += Upper(c);
    // Only the ID was raised to upper case, so key must be given in upper case. An ID cut short is
    // refused: "USB\VID_666" has 11 characters, but 4 + 4 + 4 needs 12.
    size_t at = upper.find(key);
    if (at == std::string::npos || at + strlen(key) + 4 > upper.size())
        return false;
    unsigned v = 0;
    // "D0F0" builds up as 13, 208, 3343, 53488. A character that is no hexadecimal digit fails the
    // whole field and leaves *value untouched.
    for (char c : upper.substr(at + strlen(key), 4)) {
        if (c >= '0' && c <= '9') v = v * 16 + (unsigned)(c - '0');
        else if (c >= 'A' && c <= 'F') v = v * 16 + (unsigned)(c - 'A' + 10);
        else return false;
    }
    *value = (uint16_t)v;
    return true;
}

// The two lookups are independent: when one fails, its fields keep their defaults and the device
// is still listed.
void ReadIds(HDEVINFO set, SP_DEVINFO_DATA& info, ListedDevice* device)
{
    char instance[512];
    if (SetupDiGetDeviceInstanceIdA(set, &info, instance, sizeof instance, NULL)) {
        device->instanceId = instance;
        // The last part of an instance ID is the device's serial number, unless Windows made it up
        // for a device without one; such a part contains '&'. "USB\VID_6666&PID_D0F0\0001" gives
        // "0001".
        size_t slash = device->instanceId.rfind('\\');
        std::string last = slash == std::string::npos ? "" : device->instanceId.substr(slash + 1);
        if (last.find('&') == std::string::npos)
            device->serial = last;
    }
    /* REG_MULTI_SZ, most specific first: "USB\VID_6666&PID_D0F0&REV_0100", "USB\VID_6666&PID_D0F0" */
    BYTE ids[1024] = {};
    DWORD type = 0;
    // Two bytes are held back from the call, so the zeroed end of ids stops the walk below even if
    // the list arrives without its final terminators.
    if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, ids, sizeof ids - 2, NULL))
        return;
    for (const char* id = (const char*)ids; *id; id += strlen(id) + 1) {
        uint16_t vid, pid;
        if (IdField(id, "VID_", &vid) && IdField(id, "PID_", &pid)) {
            device->haveId = true;
            device->idVendor = vid;
            device->idProduct = pid;
            return;
        }
    }
}

/* A wait with the intervals described in enumerate.h; done is asked before each sleep. */
bool Poll(const std::function<bool()>& done, uint32_t timeoutMs)
{
    DWORD start = GetTickCount();
    for (DWORD interval = FirstPollMs;; interval = interval * 2 < LongestPollMs ? interval * 2 : LongestPollMs) {
        // Asked before the time is looked at, so a time-out of 0 still gets one look, and a last
        // look follows the final sleep.
        if (done())
            return true;
        // Unsigned subtraction stays right when the tick count wraps to 0 after about 49.7 days.
        DWORD waited = GetTickCount() - start;
        if (waited >= timeoutMs)
            return false;
        // The last sleep is cut to the time left: with a time-out of 100 and quick looks, the
        // sleeps are 10, 20, 40 and 30.
        Sleep(interval < timeoutMs - waited ? interval : timeoutMs - waited);
    }
}

} // namespace

bool SameSerial(const std::string& a, const std::string& b)
{
    return SameText(a, b);
}

std::string ListedDevice::Label() const
{
    char text[32];
    if (haveId)
        snprintf(text, sizeof text, "%04X:%04X", idVendor, idProduct);
    else
        snprintf(text, sizeof text, "????:????");
    return std::string(text) + (serial.empty() ? "" : " serial " + serial);
}

// A criterion that is not set excludes nothing, so an empty filter matches every device. A device
// whose IDs could not be read fails a filter that names IDs.
bool DeviceFilter::Matches(const ListedDevice& device) const
{
    if (haveId && (!device.haveId || device.idVendor != idVendor || device.idProduct != idProduct))
        return false;
    if (!path.empty() && !SameText(device.path, path))
        return false;
    if (!serial.empty() && !SameSerial(device.serial, serial))
        return false;
    return true;
}

// Gives the criteria in the form of options, such as "-d 6666:D0F0 --serial 0001"; an empty filter
// gives an empty string.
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

// A failure to open the set returns an empty list, which callers cannot tell from having no
// device.
std::vector<ListedDevice> ListDevices()
{
    std::vector<ListedDevice> devices;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DFU, NULL, NULL,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return devices;
    for (DWORD index = 0;; index++) {
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(set, NULL, &GUID_DEVINTERFACE_DFU, index, &interfaceData))
            break;      /* ERROR_NO_MORE_ITEMS */
        DWORD required = 0;
        // Asks for the size only. This call is expected to fail for want of a buffer, so its
        // result is ignored and required is judged instead.
        SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, NULL, 0, &required, NULL);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            continue;
        std::vector<char> buffer(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        // This is the size of the fixed structure, not of the buffer; SetupDi rejects the call
        // otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof info;
        // This call also fills info, which ReadIds needs to find the device behind the interface.
        // An interface that fails here is skipped, and the rest are still listed.
        if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, required, NULL, &info))
            continue;
        ListedDevice device;
        device.path = detail->DevicePath;
        ReadIds(set, info, &device);
        devices.push_back(device);
    }
    SetupDiDestroyDeviceInfoList(set);
    return devices;
}

// Passes on every match, so a caller that needs a single device must check the count itself.
bool SelectDevices(const DeviceFilter& filter, std::vector<ListedDevice>* chosen, Failure* failure)
{
    chosen->clear();
    std::vector<ListedDevice> devices = ListDevices();
    for (const ListedDevice& d : devices)
        if (filter.Matches(d))
            chosen->push_back(d);
    if (!chosen->empty())
        return true;
    if (devices.empty())
        return failure->Set(ExitNoDevice, "no DFU device found");
    return failure->Set(ExitNoDevice, "no DFU device matches " + filter.Describe() + " (" +
                                          std::to_string(devices.size()) + " found; 'dfuload list' shows them)");
}

// Each look takes a new list, so devices that arrive during the wait are seen. The first one
// wanted ends the wait, and *found is written only then.
bool WaitForDevice(const std::function<bool(const ListedDevice&)>& wanted, uint32_t timeoutMs,
                   ListedDevice* found)
{
    return Poll([&] {
        for (const ListedDevice& d : ListDevices()) {
            if (wanted(d)) {
                *found = d;
                return true;
            }
        }
        return false;
    }, timeoutMs);
}

// Asks about the opened device instead of searching the list, so one that left and came back
// between two looks still counts as departed.
bool WaitForDeparture(const DfuTarget& device, uint32_t timeoutMs)
{
    return Poll([&] { return !StillConnected(device); }, timeoutMs);
}

} // namespace dfuload
