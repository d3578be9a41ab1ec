// ldr.h - the kernel's image loader, for its own files and the machine: what a loaded driver
// image is, the export tables its imports are bound to, and the release of the images.
#pragma once

#include "kernel/ki.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace standin::ldr {

// One mapped image.  Lives from the load of its driver until its machine shuts down.
struct Image {
    std::string     name;               // the file's name without its folder, e.g. "dfudrv.sys"
    uint8_t*        base = nullptr;     // where it is mapped
    uint32_t        size = 0;           // SizeOfImage, rounded up to pages
    uint32_t        entryRva = 0;
    struct Range { uint32_t rva = 0, size = 0; int prot = 0; };
    Range           init;               // the INIT section (discarded after the entry returns)
    std::vector<Range> pageable;        // the PAGE sections, with their own protection
    const DriverIdentity* driver = nullptr;
    bool            initDiscarded = false;
    bool            pageOpen = false;   // the PAGE sections are accessible (see RaisedIrqlChanged)
};

// The image whose mapped range holds the address, or null.
Image* ImageAt(const void* address);

// A routine of the stand-in's export tables: null when the module does not export the name.
// module: "ntoskrnl.exe", "hal.dll", "usbd.sys", in any case.
void* FindExport(std::string_view module, std::string_view name);
bool  KnownModule(std::string_view module);

// The process's SIGSEGV handler, installed once by the first image or special pool: it reports
// a touch of the special pool, pageable code used at raised IRQL, a call into a discarded INIT
// section and an access a section does not allow, and passes every other fault on.
void InstallFaultHandler();

// At the shutdown of a machine whose threads all ended: releases every image mapped.
void ReleaseImages();

// A thread's IRQL went to DISPATCH_LEVEL or above (raised), or back below it.  While any thread
// is raised, the images' PAGE sections are inaccessible, so that pageable code run at raised
// IRQL faults and is reported (paged-code).  A thread below DISPATCH_LEVEL that runs an image's
// pageable code meanwhile lifts that image's protection until no thread is raised any more: the
// check may miss a case while threads overlap, never reports one falsely, and never blocks a
// thread.  With no thread raised the sections stay as they are until one runs pageable code.
// Inline: with no image that has PAGE sections (the common case) there is nothing to follow.
extern std::atomic<int> g_pageableImages;
void FollowRaisedIrql(bool raised);
inline void RaisedIrqlChanged(bool raised)
{
    if (g_pageableImages.load(std::memory_order_relaxed) != 0)
        FollowRaisedIrql(raised);
}

}  // namespace standin::ldr
