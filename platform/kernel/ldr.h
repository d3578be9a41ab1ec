// ldr.h - the kernel's image loader, for the I/O manager and the loader's own files: what a
// loaded driver image is, the export tables its imports are bound to, and the hooks of a driver
// load and unload.
#pragma once

#include "kernel/ki.h"

#include <cstdint>
#include <string>

namespace standin::ldr {

// One mapped image.  Lives from the load of its driver until the next boot of a machine: after
// the unload its memory stays reserved and inaccessible, so that a late call into it is caught.
struct Image {
    std::string     name;               // the file's name without its folder, e.g. "dfudrv.sys"
    uint8_t*        base = nullptr;     // where it is mapped
    uint32_t        size = 0;           // SizeOfImage, rounded up to pages
    uint32_t        entryRva = 0;
    struct Range { uint32_t rva = 0, size = 0; };
    Range           init;               // the INIT section (discarded after the entry returns)
    const DriverIdentity* driver = nullptr;
    bool            initDiscarded = false;
    bool            unloaded = false;
};

// The image whose mapped range holds the address, or null.
Image* ImageAt(const void* address);

// A routine of the stand-in's export tables: null when the module does not export the name.
// module: "ntoskrnl.exe", "hal.dll", "usbd.sys", in any case.
void* FindExport(std::string_view module, std::string_view name);
bool  KnownModule(std::string_view module);

// For the I/O manager: the image its driver object's entry loaded (DRIVER_OBJECT.DriverSection),
// made inaccessible as the driver object is retired.
void RetireImage(PDRIVER_OBJECT driver);
// At the boot of a machine: releases the memory of every image of the machines before it.
void ReleaseImages();

}  // namespace standin::ldr
