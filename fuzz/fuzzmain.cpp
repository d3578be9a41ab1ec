// fuzzmain.cpp - a libFuzzer program around one target (DFU_FUZZ_TARGET): the machine boots at
// the first input and serves every later one.  A verifier finding or a broken property aborts,
// so that libFuzzer keeps the input as a crash.  A target that plays a broken driver boots a
// machine per input and expects findings: only a crash, a hang or a sanitizer report is one.
#include "targets.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Abort(const char* what, const std::string& text)
{
    fprintf(stderr, "==fuzz== %s: %s\n", what, text.c_str());
    fflush(stderr);
    abort();
}

dfufuzz::Rig& TheRig()
{
    static dfufuzz::Rig* rig = [] {
        standin::Machine& machine = standin::Machine::Boot();
        machine.OnFinding([](const standin::Finding& f) { Abort(f.check.c_str(), f.text); });
        return new dfufuzz::Rig(machine, [](const std::string& what) { Abort("property", what); });
    }();
    return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const dfufuzz::Target* target = dfufuzz::FindTarget(DFU_FUZZ_TARGET);
    if (target->alone) {
        target->alone(data, size);
        return 0;
    }
    dfufuzz::Rig& rig = TheRig();
    target->run(rig, data, size);
    rig.ForgetTraces();
    return 0;
}
