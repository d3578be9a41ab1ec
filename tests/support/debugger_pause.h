// debugger_pause.h - holds a driver at a known point: the first thread of the machine that writes
// a kernel-debugger text containing `text` (at PASSIVE_LEVEL) waits there until Release.  The
// held thread waits in the kernel, so the other threads run and the clock moves on; a race is
// then played in a fixed order instead of by luck.
#pragma once

#include <wdm.h>

#include <platform/machine.h>

#include <atomic>
#include <string>
#include <string_view>

class DebuggerPause {
public:
    DebuggerPause(standin::Machine& machine, std::string text) : machine_(machine), text_(std::move(text))
    {
        KeInitializeEvent(&held_, NotificationEvent, FALSE);
        KeInitializeEvent(&released_, NotificationEvent, FALSE);
        machine_.OnDebuggerText([this](std::string_view written) {
            if (written.find(text_) == std::string_view::npos || KeGetCurrentIrql() != PASSIVE_LEVEL)
                return;
            bool armed = true;
            if (!armed_.compare_exchange_strong(armed, false))
                return;
            KeSetEvent(&held_, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&released_, Executive, KernelMode, FALSE, nullptr);
        });
    }
    ~DebuggerPause()
    {
        Release();
        machine_.OnDebuggerText(nullptr);
    }
    DebuggerPause(const DebuggerPause&) = delete;
    DebuggerPause& operator=(const DebuggerPause&) = delete;

    // Waits (kernel time) until a thread is held; false when none came within timeoutMs.
    bool WaitHeld(uint64_t timeoutMs = 10000)
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(LONGLONG)timeoutMs * 10000;
        return KeWaitForSingleObject(&held_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
    void Release() { KeSetEvent(&released_, IO_NO_INCREMENT, FALSE); }

private:
    standin::Machine& machine_;
    std::string text_;
    std::atomic<bool> armed_{true};
    KEVENT held_;
    KEVENT released_;
};
