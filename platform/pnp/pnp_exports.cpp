// pnp_exports.cpp - the power manager's routines that driver images import from ntoskrnl.exe, for
// the image loader.  Every program links this file whole (see CMakeLists.txt).
#include <wdm.h>

#include "kernel/exports.h"

namespace standin {
namespace {

const ldr::Export kExports[] = {
    { "ntoskrnl.exe", "PoStartNextPowerIrp", (void*)&PoStartNextPowerIrp },
    { "ntoskrnl.exe", "PoCallDriver", (void*)&(PoCallDriver) },
};

const ldr::ExportRegistration kRegistered(kExports);

}  // namespace
}  // namespace standin
