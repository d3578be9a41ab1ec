// busctl.cpp - the test's hand on the virtual USB bus under Wine: installs the bus and a driver
// package as a user would (setupapi), plugs and unplugs simulated devices through the bus's
// control device, waits for the Plug and Play manager, unloads a driver, and takes what drivers
// printed to the debugger.
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <newdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "busioctl.h"

namespace {

constexpr wchar_t kBusHardwareId[] = L"ROOT\\VIRTUALUSBBUS";
constexpr DWORD kPollMs = 50;

int Fail(const char* what)
{
    std::fprintf(stderr, "busctl: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

std::wstring FullPath(const wchar_t* path)
{
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);
    return n == 0 || n >= MAX_PATH ? std::wstring(path) : std::wstring(full);
}

HANDLE OpenBus()
{
    return CreateFileW(BUS_CONTROL_USER_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A root device with the bus's hardware ID, and the bus's INF installed on it.
int InstallBus(const wchar_t* inf)
{
    const std::wstring path = FullPath(inf);
    GUID classGuid;
    wchar_t className[MAX_CLASS_NAME];
    if (!SetupDiGetINFClassW(path.c_str(), &classGuid, className, MAX_CLASS_NAME, nullptr))
        return Fail("SetupDiGetINFClass");
    HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return Fail("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA device = {sizeof device};
    int result = 0;
    wchar_t ids[64] = {};
    std::wcscpy(ids, kBusHardwareId);       // a multi-string: the array's zeros end it
    if (!SetupDiCreateDeviceInfoW(set, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &device))
        result = Fail("SetupDiCreateDeviceInfo");
    else if (!SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, reinterpret_cast<BYTE*>(ids),
                                                (std::wcslen(ids) + 2) * sizeof(wchar_t)))
        result = Fail("SetupDiSetDeviceRegistryProperty");
    else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device))
        result = Fail("DIF_REGISTERDEVICE");
    SetupDiDestroyDeviceInfoList(set);
    if (result != 0)
        return result;
    BOOL reboot = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, kBusHardwareId, path.c_str(), INSTALLFLAG_FORCE, &reboot))
        return Fail("UpdateDriverForPlugAndPlayDevices");
    return 0;
}

// Wine's manager binds a new root device to its driver at the next start of the system, not
// at its installation: the bus is ready once its control device opens.
int WaitBus(DWORD seconds)
{
    const ULONGLONG end = GetTickCount64() + seconds * 1000ull;
    for (;;) {
        HANDLE bus = OpenBus();
        if (bus != INVALID_HANDLE_VALUE) {
            CloseHandle(bus);
            return 0;
        }
        if (GetTickCount64() >= end)
            return Fail("opening the bus's control device");
        Sleep(kPollMs);
    }
}

// The package goes into the system's INF folder, where the manager looks for a driver when a
// device without one arrives: the hardware wizard's "have disk".  Wine's installation of such a
// device looks for the package's files beside the INF's copy there, not where the copy came
// from, so the files of its [SourceDisksFiles] go there too.
int AddDriver(const wchar_t* inf)
{
    const std::wstring path = FullPath(inf);
    wchar_t copied[MAX_PATH];
    if (!SetupCopyOEMInfW(path.c_str(), nullptr, SPOST_PATH, 0, copied, MAX_PATH, nullptr, nullptr))
        return Fail("SetupCopyOEMInf");
    const std::wstring from = path.substr(0, path.find_last_of(L'\\') + 1);
    const std::wstring copy(copied);
    const std::wstring to = copy.substr(0, copy.find_last_of(L'\\') + 1);
    HINF handle = SetupOpenInfFileW(path.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Fail("SetupOpenInfFile");
    INFCONTEXT line;
    int result = 0;
    for (BOOL more = SetupFindFirstLineW(handle, L"SourceDisksFiles", nullptr, &line); more && result == 0;
         more = SetupFindNextLine(&line, &line)) {
        wchar_t file[MAX_PATH];
        if (!SetupGetStringFieldW(&line, 0, file, MAX_PATH, nullptr))
            result = Fail("reading [SourceDisksFiles]");
        else if (!CopyFileW((from + file).c_str(), (to + file).c_str(), FALSE))
            result = Fail("copying a file of the package");
    }
    SetupCloseInfFile(handle);
    if (result == 0)
        std::printf("%ls\n", copied);
    return result;
}

bool Control(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned)
{
    HANDLE bus = OpenBus();
    if (bus == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    BOOL ok = DeviceIoControl(bus, code, const_cast<void*>(in), inLength, out, outLength, &n, nullptr);
    DWORD error = GetLastError();
    CloseHandle(bus);
    SetLastError(error);
    if (returned != nullptr)
        *returned = n;
    return ok;
}

int Plug(const char* description)
{
    char answer[512] = {};
    DWORD n = 0;
    if (!Control(IOCTL_BUS_PLUG, description, static_cast<DWORD>(std::strlen(description)), answer, sizeof answer - 1, &n)) {
        if (n != 0)
            std::fprintf(stderr, "busctl: the bus refused the device: %.*s\n", static_cast<int>(n), answer);
        return Fail("plug");
    }
    std::printf("%lu\n", *reinterpret_cast<ULONG*>(answer));
    return 0;
}

int Unplug(ULONG port)
{
    return Control(IOCTL_BUS_UNPLUG, &port, sizeof port, nullptr, 0, nullptr) ? 0 : Fail("unplug");
}

bool QueryPort(ULONG port, BUS_PORT_STATE* state)
{
    std::vector<BUS_PORT_STATE> states(64);
    DWORD n = 0;
    if (!Control(IOCTL_BUS_QUERY_PORTS, nullptr, 0, states.data(), static_cast<DWORD>(states.size() * sizeof(BUS_PORT_STATE)), &n))
        return false;
    if (port == 0 || port > n / sizeof(BUS_PORT_STATE))
        return false;
    *state = states[port - 1];
    return true;
}

// Waits until the port's current child is started (its driver runs on it), or until every
// child of the port has been removed ("removed"), at most `seconds`.
int Wait(ULONG port, const char* what, ULONG arrivals, DWORD seconds)
{
    const bool removed = std::strcmp(what, "removed") == 0;
    const ULONGLONG end = GetTickCount64() + seconds * 1000ull;
    BUS_PORT_STATE s = {};
    for (;;) {
        bool ok = QueryPort(port, &s);
        if (ok && !removed && s.Started && s.Arrivals >= arrivals)
            return 0;
        if (ok && removed && !s.Present && s.Removals == s.Arrivals)
            return 0;
        if (GetTickCount64() >= end)
            break;
        Sleep(kPollMs);
    }
    std::fprintf(stderr, "busctl: port %lu not %s after %lu s (present %lu, started %lu, arrivals %lu, removals %lu)\n",
                 port, what, seconds, s.Present, s.Started, s.Arrivals, s.Removals);
    return 1;
}

int Unload(const wchar_t* service)
{
    DWORD length = static_cast<DWORD>(std::wcslen(service) * sizeof(wchar_t));
    return Control(IOCTL_BUS_UNLOAD_DRIVER, service, length, nullptr, 0, nullptr) ? 0 : Fail("unload");
}

int TakeDebug(const wchar_t* file)
{
    std::vector<char> text(BUS_DEBUG_BUFFER_SIZE);
    DWORD n = 0;
    if (!Control(IOCTL_BUS_TAKE_DEBUG, nullptr, 0, text.data(), static_cast<DWORD>(text.size()), &n))
        return Fail("take-debug");
    FILE* out = _wfopen(file, L"wb");
    if (out == nullptr)
        return Fail("opening the output file");
    std::fwrite(text.data(), 1, n, out);
    return std::fclose(out) == 0 ? 0 : Fail("writing the output file");
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: busctl install-bus INF | wait-bus SECONDS | add-driver INF | plug [DESCRIPTION] | unplug PORT\n"
                 "       | wait PORT started|removed [ARRIVALS [SECONDS]] | unload SERVICE | take-debug FILE\n");
    return 2;
}

std::string Narrow(const wchar_t* text)
{
    std::string s;
    for (; *text; text++)
        s.push_back(static_cast<char>(*text));
    return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return Usage();
    const std::wstring command = argv[1];
    if (command == L"install-bus" && argc == 3)
        return InstallBus(argv[2]);
    if (command == L"wait-bus" && argc == 3)
        return WaitBus(std::wcstoul(argv[2], nullptr, 10));
    if (command == L"add-driver" && argc == 3)
        return AddDriver(argv[2]);
    if (command == L"plug" && argc <= 3)
        return Plug(argc == 3 ? Narrow(argv[2]).c_str() : "");
    if (command == L"unplug" && argc == 3)
        return Unplug(std::wcstoul(argv[2], nullptr, 10));
    if (command == L"wait" && argc >= 4 && argc <= 6)
        return Wait(std::wcstoul(argv[2], nullptr, 10), Narrow(argv[3]).c_str(),
                    argc >= 5 ? std::wcstoul(argv[4], nullptr, 10) : 1, argc >= 6 ? std::wcstoul(argv[5], nullptr, 10) : 30);
    if (command == L"unload" && argc == 3)
        return Unload(argv[2]);
    if (command == L"take-debug" && argc == 3)
        return TakeDebug(argv[2]);
    return Usage();
}
