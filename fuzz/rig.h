// rig.h - the machine a fuzz target drives: the assembled machine (the trace driver, the Plug and
// Play manager with the DFU driver, the USB bus) on a booted stand-in machine.  A fuzzer boots it
// once and runs every input on it; the corpus replay in the tests builds one per target.
//
// The devices come and go as a target wants: one kept plugged for the whole run (control codes),
// or one plugged per input (opens, hostile devices), in which case the input ends with the
// driver unloaded, which shows every block it left behind.
#pragma once

#include "dfumachine.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dfufuzz {

using Bytes = std::vector<uint8_t>;

class Rig {
public:
    // What to do with a broken property (the verifier's findings go through the machine's own
    // handler): the fuzzer aborts, so that the input is kept; the replay fails its test.
    using FailHandler = std::function<void(const std::string&)>;

    Rig(standin::Machine& machine, FailHandler fail);
    ~Rig();                                         // unplugs what is still plugged
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void Fail(const std::string& what) { fail_(what); }

    // One device on the rig's port; Plug waits until its stack is started.
    void Plug(std::shared_ptr<hw::DfuDevice> device);
    void Unplug();                                  // waits until the stack is gone
    bool Plugged();

    // Waits until the manager is idle and a device that is leaving and coming back (a port
    // cycle, a detach) is back.
    void Settle();
    // Fails unless no pool block of the DFU driver is left (call when it has been unloaded).
    void CheckDriverPoolEmpty(const char* when);

    // The device's interface path ("" when none is enabled), and opens on it: the device itself
    // (empty name) or "\name".
    std::string DevicePath();
    HANDLE      Open(const std::string& name);

    // The trace store and the debugger keep every line; the fuzzer drops them after each input.
    void ForgetTraces();

private:
    standin::Machine& machine_;
    FailHandler fail_;
    standin::DfuMachine dfu_;
    unsigned port_ = 0;
};

// A DeviceIoControl with the result checked for the caller's own rules: the count never exceeds
// the output buffer.  Returns the count, or -1 when the call failed.
long Ioctl(Rig& rig, HANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength);

}  // namespace dfufuzz
