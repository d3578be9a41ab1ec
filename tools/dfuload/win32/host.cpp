/*
 * win32/host.cpp - the loader's back end on real Windows: the driver and the devices are the
 * system's own, so there is nothing to bring up or take down.  It replaces simhost.cpp in the
 * Win32 build.
 */
#include <windows.h>

#include "../host.h"

namespace dfuload {

/* The stand-in machine's options never reach here: this build's command line refuses them. */
bool HostStart(const HostSettings& settings, Report& report, Failure* failure)
{
    return true;
}

namespace {

DWORD WINAPI RunBody(LPVOID body)
{
    (*static_cast<const std::function<void()>*>(body))();
    return 0;
}

} // namespace

void HostRunConcurrently(const std::vector<std::function<void()>>& bodies)
{
    std::vector<HANDLE> threads;
    for (const std::function<void()>& body : bodies) {
        HANDLE thread = CreateThread(NULL, 0, RunBody, const_cast<std::function<void()>*>(&body), 0, NULL);
        /* Without a thread of its own, a body runs in this one. */
        if (thread)
            threads.push_back(thread);
        else
            body();
    }
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

void HostFlushCapture()
{
}

bool HostFreshDevices()
{
    return false;
}

int HostStop(Report& report, int* captureError)
{
    (void)report;
    if (captureError)
        *captureError = 0;
    return ExitOk;
}

} // namespace dfuload
