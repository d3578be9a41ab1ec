// exports.h - the routines a part of the stand-in exports to driver images, under the name of the
// platform's module that exports them (ntoskrnl.exe, hal.dll, usbd.sys): the image loader binds
// a driver image's imports to them by name.
//
// The kernel registers its own; every other part registers its table from a file of its own that
// every program links whole (an object file, not an archive member), at the program's start:
//
//     const ldr::ExportRegistration kRegistered(kExports);
#pragma once

#include <cstddef>
#include <string_view>

namespace standin::ldr {

struct Export {                     // names with their lengths: a binding compares many
    std::string_view module;        // "ntoskrnl.exe", "hal.dll", "usbd.sys"
    std::string_view name;          // as the image imports it, decorated where the platform's is
    void*            routine;
};

// Adds a table that lives as long as the process.  A module is known to the loader once a table
// names it.
void RegisterExports(const Export* exports, size_t count);

struct ExportRegistration {
    template <size_t N>
    explicit ExportRegistration(const Export (&exports)[N]) { RegisterExports(exports, N); }
};

}  // namespace standin::ldr
