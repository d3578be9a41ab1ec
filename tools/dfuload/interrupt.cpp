/*
 * interrupt.cpp - noting the user's request to stop.
 */
#include "interrupt.h"

#include <signal.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace dfuload {

namespace {

volatile sig_atomic_t Requested = 0;
void (*volatile AbnormalEnd)() = nullptr;

void OnAbort(int signalNumber)
{
    signal(signalNumber, SIG_DFL);
    if (void (*routine)() = AbnormalEnd) {
        AbnormalEnd = nullptr;
        routine();
    }
    raise(signalNumber);
}

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (Requested)
        return FALSE;               /* the second: the system ends the process */
    Interrupt(SIGINT);
    return TRUE;
}
#else
struct sigaction SavedAbort;

void OnSignal(int signalNumber)
{
    /* The second stop: the default action, which ends the process. */
    signal(signalNumber, SIG_DFL);
    Interrupt(signalNumber);
}

struct sigaction SavedInt, SavedTerm;
#endif

} // namespace

void Interrupt(int signalNumber)
{
    Requested = signalNumber;
}

void OnAbnormalEnd(void (*routine)())
{
    AbnormalEnd = routine;
}

const char* Interruption()
{
    switch (Requested) {
    case 0: return nullptr;
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

InterruptGuard::InterruptGuard()
{
    Requested = 0;
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    signal(SIGABRT, OnAbort);
#else
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &SavedInt);
    sigaction(SIGTERM, &action, &SavedTerm);
    struct sigaction abort = {};
    abort.sa_handler = OnAbort;
    sigemptyset(&abort.sa_mask);
    sigaction(SIGABRT, &abort, &SavedAbort);
#endif
}

InterruptGuard::~InterruptGuard()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    signal(SIGABRT, SIG_DFL);
#else
    sigaction(SIGINT, &SavedInt, nullptr);
    sigaction(SIGTERM, &SavedTerm, nullptr);
    sigaction(SIGABRT, &SavedAbort, nullptr);
#endif
    AbnormalEnd = nullptr;
}

} // namespace dfuload
