// ldr_image.cpp - the image loader: a driver's PE32 file read, checked, mapped section by section,
// relocated and bound to the export tables, its entry point called like any driver's, its INIT
// section discarded when the entry returns.
//
// Every field of the file is read through bounds-checked accessors: a damaged or foreign file
// fails with a status and a reason, never with a crash.  A later call into the discarded INIT
// section faults; the fault handler recognises the range and stops the machine with a report
// naming the image, the offset and the caller.
//
// An image stays mapped until its machine shuts down, after its driver's unload too: the platform
// frees it only once nothing refers to the driver any more, and a completion routine may still be
// returning (after it has set the event its waiter removes the device on) when the unload runs.
#include "kernel/ex_pool_checks.h"
#include "kernel/ldr.h"

#include <platform/image.h>

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace standin::ldr {
namespace {

// ---- the records of the PE32 format, as they lie in the file

constexpr uint16_t kDosMagic = 0x5A4D;              // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;       // "PE\0\0"
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kOptionalMagicPe32 = 0x010B;
constexpr uint16_t kSubsystemNative = 1;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint16_t kRelBasedAbsolute = 0;
constexpr uint16_t kRelBasedHighLow = 3;
constexpr uint32_t kOrdinalFlag = 0x80000000;
constexpr uint32_t kLargestImage = 64u << 20;       // far beyond any driver of the era

#pragma pack(push, 1)
struct FileHeader {
    uint16_t Machine, NumberOfSections;
    uint32_t TimeDateStamp, PointerToSymbolTable, NumberOfSymbols;
    uint16_t SizeOfOptionalHeader, Characteristics;
};
struct DataDirectory { uint32_t VirtualAddress, Size; };
struct OptionalHeader32 {
    uint16_t Magic;
    uint8_t  MajorLinkerVersion, MinorLinkerVersion;
    uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint;
    uint32_t BaseOfCode, BaseOfData, ImageBase, SectionAlignment, FileAlignment;
    uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion;
    uint16_t MajorImageVersion, MinorImageVersion, MajorSubsystemVersion, MinorSubsystemVersion;
    uint32_t Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    uint16_t Subsystem, DllCharacteristics;
    uint32_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    uint32_t LoaderFlags, NumberOfRvaAndSizes;
};
struct SectionHeader {
    char     Name[8];
    uint32_t VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData;
    uint32_t PointerToRelocations, PointerToLinenumbers;
    uint16_t NumberOfRelocations, NumberOfLinenumbers;
    uint32_t Characteristics;
};
struct ImportDescriptor {
    uint32_t OriginalFirstThunk, TimeDateStamp, ForwarderChain, Name, FirstThunk;
};
struct BaseRelocationBlock { uint32_t VirtualAddress, SizeOfBlock; };
// Fields of a file may sit at any address: read them unaligned.
struct U16 { uint16_t value; };
struct U32 { uint32_t value; };
#pragma pack(pop)
static_assert(sizeof(FileHeader) == 20 && sizeof(OptionalHeader32) == 96 && sizeof(SectionHeader) == 40 &&
              sizeof(ImportDescriptor) == 20, "PE32 record sizes");

// ---- loading

struct Failure {
    NTSTATUS    status = STATUS_SUCCESS;
    std::string reason;
    explicit operator bool() const { return !NT_SUCCESS(status); }
};

size_t PageSize()
{
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return page;
}

uint32_t RoundUp(uint32_t value, size_t to) { return uint32_t((value + to - 1) / to * to); }

// The bytes [offset, offset + size) of a buffer, or null when they are not all inside it.
template <class T = uint8_t>
const T* Within(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size = sizeof(T))
{
    return offset + size <= bytes.size() ? reinterpret_cast<const T*>(bytes.data() + offset) : nullptr;
}

// A loaded image's memory, once the file is mapped: every RVA it reads is checked against it.
struct Mapping {
    Image* image;
    template <class T> T* At(uint64_t rva, uint64_t size = sizeof(T)) const
    {
        return rva + size <= image->size ? reinterpret_cast<T*>(image->base + rva) : nullptr;
    }
    // A NUL-terminated name at rva, or null when it runs past the image.
    const char* Name(uint32_t rva) const
    {
        if (rva >= image->size)
            return nullptr;
        const char* s = reinterpret_cast<const char*>(image->base + rva);
        return memchr(s, 0, image->size - rva) ? s : nullptr;
    }
};

// Every image mapped in the process, live or being checked: written under g_imagesLock, read
// without it (the fault handler must find an image while another thread holds the lock).  An
// image's memory is released only when no thread of a machine runs any more.
constexpr size_t kImageSlots = 512;
std::mutex g_imagesLock;
std::atomic<Image*> g_images[kImageSlots];

template <class F> void ForEachImage(F f)
{
    for (auto& slot : g_images)
        if (Image* i = slot.load())
            f(i);
}

Image* FindImage(const void* address)
{
    for (auto& slot : g_images) {
        Image* i = slot.load();
        if (i && address >= i->base && address < i->base + i->size)
            return i;
    }
    return nullptr;
}

// ---- pageable code at raised IRQL

// Guards the state below, the images' pageOpen and every change of the PAGE sections'
// protection.  When both are taken, g_pageLock comes first, then g_imagesLock.
std::mutex g_pageLock;
int  g_raised = 0;                  // threads at DISPATCH_LEVEL or above
bool g_pageSuspended = false;       // a thread below DISPATCH_LEVEL ran pageable code meanwhile
int  g_pageOpen = 0;                // images with PAGE sections that are accessible

// Makes one image's PAGE sections accessible or not; g_pageLock held.
void SetPageableOpen(Image* image, bool open)
{
    if (image->pageable.empty() || image->pageOpen == open)
        return;
    for (const Image::Range& r : image->pageable)
        mprotect(image->base + r.rva, r.size, open ? r.prot : PROT_NONE);
    image->pageOpen = open;
    g_pageOpen += open ? 1 : -1;
}

// Closes every image's PAGE sections once a thread is raised, unless a thread below
// DISPATCH_LEVEL ran pageable code meanwhile; g_pageLock held.  Sections are opened one image
// at a time, by the fault of a thread below DISPATCH_LEVEL that runs the image's pageable code
// (PageableUsed), and not when the last raised thread lowers: that cost two system calls per
// image mapped (and a flush of every core's page tables) for each spin lock taken.
void ProtectPageableLocked()
{
    if (g_raised == 0 || g_pageSuspended || g_pageOpen == 0)
        return;
    std::lock_guard guard(g_imagesLock);
    ForEachImage([](Image* i) { SetPageableOpen(i, false); });
}

// A fault in a PAGE section: the image's sections were closed.  When this thread is raised,
// pageable code or data was used at raised IRQL.
void PageableUsed(Image& image, uint32_t offset)
{
    if (CurrentIrql() >= DISPATCH_LEVEL) {
        char where[96];
        snprintf(where, sizeof where, "%s+0x%x", image.name.c_str(), offset);
        ReportFinding("paged-code", std::string("pageable code or data (section PAGE) at ") + where + " used at " +
                                        KiIrqlName(CurrentIrql()) + "; " + DescribeCaller());
    }
    std::lock_guard guard(g_pageLock);
    g_pageSuspended = true;
    SetPageableOpen(&image, true);
}

void Unmap(Image* image)
{
    if (image->base)
        munmap(image->base, image->size);
    delete image;
}

struct Parsed {
    const FileHeader*       file = nullptr;
    const OptionalHeader32* optional = nullptr;
    const SectionHeader*    sections = nullptr;
    const DataDirectory*    directories = nullptr;
    uint32_t                directoryCount = 0;
};

// The bytes a section spans in memory (its fields read by value: they may sit unaligned).
uint32_t Extent(const SectionHeader& s)
{
    uint32_t virtualSize = s.VirtualSize, raw = s.SizeOfRawData;
    return virtualSize > raw ? virtualSize : raw;
}

Failure Invalid(std::string reason) { return { STATUS_INVALID_IMAGE_FORMAT, std::move(reason) }; }

Failure Parse(const std::vector<uint8_t>& bytes, Parsed* pe)
{
    const U16* mz = Within<U16>(bytes, 0);
    const U32* lfanewField = Within<U32>(bytes, 0x3C);
    if (!mz || mz->value != kDosMagic || !lfanewField)
        return { STATUS_INVALID_IMAGE_NOT_MZ, "it is not an executable image (no MZ header)" };
    const uint64_t lfanew = lfanewField->value;
    const U32* signature = Within<U32>(bytes, lfanew);
    if (!signature || signature->value != kPeSignature)
        return Invalid("it has no PE header");
    pe->file = Within<FileHeader>(bytes, lfanew + 4);
    if (!pe->file)
        return Invalid("its file header is cut off");
    if (pe->file->Machine != kMachineI386) {
        char text[80];
        snprintf(text, sizeof text, "it is built for machine type 0x%04X, not for i386", pe->file->Machine);
        return Invalid(text);
    }
    uint64_t optionalAt = lfanew + 4 + sizeof(FileHeader);
    pe->optional = Within<OptionalHeader32>(bytes, optionalAt);
    if (!pe->optional || pe->file->SizeOfOptionalHeader < sizeof(OptionalHeader32) ||
        pe->optional->Magic != kOptionalMagicPe32)
        return Invalid("it has no PE32 optional header");
    const OptionalHeader32& o = *pe->optional;
    if (o.Subsystem != kSubsystemNative)
        return Invalid("its subsystem is " + std::to_string(o.Subsystem) + ", not native (1)");
    if (o.AddressOfEntryPoint == 0)
        return Invalid("it has no entry point");
    if (o.SizeOfImage == 0 || o.SizeOfImage > kLargestImage || o.SizeOfHeaders > o.SizeOfImage ||
        o.SectionAlignment == 0 || o.SectionAlignment % PageSize() != 0)
        return Invalid("its image size, header size or section alignment is out of range");
    uint32_t declared = o.NumberOfRvaAndSizes;
    uint32_t room = uint32_t((pe->file->SizeOfOptionalHeader - sizeof(OptionalHeader32)) / sizeof(DataDirectory));
    pe->directoryCount = declared < room ? declared : room;
    pe->directories = Within<DataDirectory>(bytes, optionalAt + sizeof(OptionalHeader32),
                                            uint64_t(pe->directoryCount) * sizeof(DataDirectory));
    pe->sections = Within<SectionHeader>(bytes, optionalAt + pe->file->SizeOfOptionalHeader,
                                         uint64_t(pe->file->NumberOfSections) * sizeof(SectionHeader));
    if (!pe->directories || !pe->sections || pe->file->NumberOfSections == 0)
        return Invalid("its section table is cut off");
    bool entryInCode = false;
    for (unsigned i = 0; i < pe->file->NumberOfSections; i++) {
        const SectionHeader& s = pe->sections[i];
        uint64_t extent = Extent(s);
        if (s.VirtualAddress % o.SectionAlignment != 0 || s.VirtualAddress < o.SizeOfHeaders ||
            s.VirtualAddress + extent > RoundUp(o.SizeOfImage, PageSize()))
            return Invalid("section " + std::to_string(i) + " lies outside the image");
        if (s.SizeOfRawData && !Within(bytes, s.PointerToRawData, s.SizeOfRawData))
            return Invalid("section " + std::to_string(i) + " is cut off in the file");
        if ((s.Characteristics & kScnMemExecute) && o.AddressOfEntryPoint >= s.VirtualAddress &&
            o.AddressOfEntryPoint < s.VirtualAddress + extent)
            entryInCode = true;
    }
    if (!entryInCode)
        return Invalid("its entry point lies in no code section");
    return {};
}

std::string SectionName(const SectionHeader& s) { return std::string(s.Name, strnlen(s.Name, sizeof s.Name)); }

// The text of a name read from a file, for a report on the terminal: its control and other bytes
// outside printable ASCII written as \xNN, and cut after kNameShown characters.
std::string Shown(const char* name)
{
    constexpr size_t kNameShown = 64;
    std::string text;
    size_t n = 0;
    for (; name[n] && n < kNameShown; n++) {
        unsigned char c = (unsigned char)name[n];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += char(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    return name[n] ? text + "..." : text;
}

// One block of base relocations at rva, which lies inside the image; end is the directory's end.
Failure RelocateBlock(const Mapping& map, uint64_t at, uint64_t end, uint32_t delta, uint64_t* next)
{
    const auto* block = map.At<BaseRelocationBlock>(at);
    uint64_t blockEnd = block ? at + block->SizeOfBlock : 0;    // 64 bits: no size wraps
    if (!block || block->SizeOfBlock < sizeof(BaseRelocationBlock) || blockEnd > end) {
        char text[112];
        snprintf(text, sizeof text, "its base relocation block at RVA 0x%llX runs past the relocation directory",
                 (unsigned long long)at);
        return Invalid(text);
    }
    const auto* entries = map.At<U16>(at + sizeof(BaseRelocationBlock), blockEnd - at - sizeof(BaseRelocationBlock));
    unsigned count = unsigned(blockEnd - at - sizeof(BaseRelocationBlock)) / 2;
    for (unsigned i = 0; i < count; i++) {
        uint16_t type = entries[i].value >> 12;
        if (type == kRelBasedAbsolute)
            continue;
        U32* target = map.At<U32>(uint64_t(block->VirtualAddress) + (entries[i].value & 0xFFF));
        if (type != kRelBasedHighLow || !target)
            return Invalid("a base relocation has type " + std::to_string(type) + " or lies outside the image");
        target->value += delta;
    }
    *next = blockEnd;
    return {};
}

Failure Relocate(const Parsed& pe, const Mapping& map)
{
    uint32_t delta = uint32_t(uintptr_t(map.image->base) - pe.optional->ImageBase);
    const DataDirectory* dir = pe.directoryCount > kDirBaseReloc ? &pe.directories[kDirBaseReloc] : nullptr;
    if (!dir || dir->Size == 0)
        return delta == 0 ? Failure{} : Invalid("it has no base relocations and cannot be moved");
    uint64_t end = uint64_t(dir->VirtualAddress) + dir->Size;
    if (end > map.image->size)
        return Invalid("its base relocation directory runs past the end of the image");
    for (uint64_t at = dir->VirtualAddress; at < end;)
        if (Failure failure = RelocateBlock(map, at, end, delta, &at))
            return failure;
    return {};
}

// One module's imports, from its lookup table into its address table (FirstThunk).
Failure BindModule(const Mapping& map, const ImportDescriptor& d, const std::string& module)
{
    if (d.FirstThunk == 0)
        return Invalid("its imports of " + module + " have no address table");
    uint32_t lookup = d.OriginalFirstThunk ? d.OriginalFirstThunk : d.FirstThunk;
    for (uint32_t i = 0;; i++) {
        const U32* entryField = map.At<U32>(lookup + 4ull * i);
        U32* slot = map.At<U32>(d.FirstThunk + 4ull * i);
        if (!entryField || !slot)
            return Invalid("its import table of " + module + " is damaged");
        uint32_t entry = entryField->value;
        if (entry == 0)
            return i == 0 ? Invalid("its import table of " + module + " is empty") : Failure{};
        if (entry & kOrdinalFlag)
            return { STATUS_DRIVER_ORDINAL_NOT_FOUND, "it imports ordinal " + std::to_string(entry & 0xFFFF) +
                                                          " of " + module + ", which the platform does not export" };
        const char* name = map.Name(entry + 2);    // after the 16-bit hint
        if (!name)
            return Invalid("an import name of " + module + " lies outside the image");
        void* routine = FindExport(module, name);
        if (!routine)
            return { STATUS_DRIVER_ENTRYPOINT_NOT_FOUND,
                     "the entry point " + Shown(name) + " could not be found in " + module };
        slot->value = uint32_t(uintptr_t(routine));
    }
}

// A driver calls every platform routine through its address tables: an image with a descriptor
// that leaves them unbound would load and crash at its first call, so each must bind.
Failure BindImports(const Parsed& pe, const Mapping& map)
{
    const DataDirectory* dir = pe.directoryCount > kDirImport ? &pe.directories[kDirImport] : nullptr;
    if (!dir || (dir->VirtualAddress == 0 && dir->Size == 0))
        return {};
    if (dir->Size < sizeof(ImportDescriptor))
        return Invalid("its import directory has a size of " + std::to_string(dir->Size) + " bytes");
    for (uint32_t at = dir->VirtualAddress;; at += sizeof(ImportDescriptor)) {
        const auto* d = map.At<ImportDescriptor>(at);
        if (!d)
            return Invalid("its import directory is damaged");
        if (d->Name == 0 && d->FirstThunk == 0)
            return {};
        const char* module = map.Name(d->Name);
        if (!module)
            return Invalid("an import's module name lies outside the image");
        if (!KnownModule(module))
            return { STATUS_DLL_NOT_FOUND, "it imports from " + Shown(module) + ", which the platform does not have" };
        if (Failure failure = BindModule(map, *d, module))
            return failure;
    }
}

void Protect(const Parsed& pe, const Mapping& map)
{
    mprotect(map.image->base, RoundUp(pe.optional->SizeOfHeaders, PageSize()), PROT_READ);
    for (unsigned i = 0; i < pe.file->NumberOfSections; i++) {
        const SectionHeader& s = pe.sections[i];
        int prot = ((s.Characteristics & kScnMemRead) ? PROT_READ : 0) |
                   ((s.Characteristics & kScnMemWrite) ? PROT_WRITE : 0) |
                   ((s.Characteristics & kScnMemExecute) ? PROT_EXEC | PROT_READ : 0);
        uint32_t extent = RoundUp(Extent(s), PageSize());
        mprotect(map.image->base + s.VirtualAddress, extent, prot);
        if (SectionName(s).rfind("PAGE", 0) == 0)
            map.image->pageable.push_back({ s.VirtualAddress, extent, prot });
    }
}

// The file's bytes, up to the largest image; false when it cannot be read.
bool ReadImageFile(const std::string& path, std::vector<uint8_t>* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    bytes->resize(std::min<uint64_t>(uint64_t(in.tellg()), kLargestImage));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes->data()), std::streamsize(bytes->size()));
    return true;
}

// The checked file mapped section by section, not yet relocated; null when no memory is left.
Image* Map(const std::string& path, const std::vector<uint8_t>& bytes, const Parsed& pe)
{
    auto* image = new Image;
    size_t slash = path.find_last_of('/');
    image->name = slash == std::string::npos ? path : path.substr(slash + 1);
    image->size = RoundUp(pe.optional->SizeOfImage, PageSize());
    image->entryRva = pe.optional->AddressOfEntryPoint;
    void* memory = mmap(nullptr, image->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        delete image;
        return nullptr;
    }
    image->base = static_cast<uint8_t*>(memory);
    memcpy(image->base, bytes.data(), std::min<size_t>(pe.optional->SizeOfHeaders, bytes.size()));
    for (unsigned i = 0; i < pe.file->NumberOfSections; i++) {
        const SectionHeader& s = pe.sections[i];
        uint32_t raw = s.SizeOfRawData, virtualSize = s.VirtualSize;
        uint32_t copied = virtualSize && virtualSize < raw ? virtualSize : raw;
        memcpy(image->base + s.VirtualAddress, bytes.data() + s.PointerToRawData, copied);
        if (SectionName(s) == "INIT")
            image->init = { s.VirtualAddress, RoundUp(Extent(s), PageSize()) };
    }
    return image;
}

// The image among those the fault handler finds; false when every slot is taken.
bool Register(Image* image)
{
    std::lock_guard page(g_pageLock);
    {
        std::lock_guard guard(g_imagesLock);
        auto free = std::find(std::begin(g_images), std::end(g_images), nullptr);
        if (free == std::end(g_images))
            return false;
        *free = image;
    }
    if (!image->pageable.empty()) {
        g_pageableImages++;
        image->pageOpen = true;         // as Protect left them
        g_pageOpen++;
        ProtectPageableLocked();
    }
    return true;
}

// Reads, checks, maps, relocates and binds the file.  The image is registered, not yet retired.
Image* Load(const std::string& path, Failure* failure)
{
    std::vector<uint8_t> bytes;
    if (!ReadImageFile(path, &bytes)) {
        *failure = { STATUS_OBJECT_NAME_NOT_FOUND, "the file cannot be read" };
        return nullptr;
    }
    Parsed pe;
    if ((*failure = Parse(bytes, &pe)))
        return nullptr;
    Image* image = Map(path, bytes, pe);
    if (!image) {
        *failure = { STATUS_INSUFFICIENT_RESOURCES, "no memory to map it" };
        return nullptr;
    }
    Mapping map{ image };
    if ((*failure = Relocate(pe, map)) || (*failure = BindImports(pe, map))) {
        Unmap(image);
        return nullptr;
    }
    Protect(pe, map);
    InstallFaultHandler();
    if (!Register(image)) {
        Unmap(image);
        *failure = { STATUS_INSUFFICIENT_RESOURCES, "too many images are mapped" };
        return nullptr;
    }
    return image;
}

void Release(Image* image)
{
    {
        std::lock_guard page(g_pageLock);
        std::lock_guard guard(g_imagesLock);
        std::replace(std::begin(g_images), std::end(g_images), image, (Image*)nullptr);
        g_pageableImages -= !image->pageable.empty();
        g_pageOpen -= image->pageOpen;
    }
    Unmap(image);
}

// Calls a driver's entry point on a stack aligned to 4 bytes and not to 16, as the platform's
// loader may call it: whatever the driver calls from there must not assume more.
NTSTATUS CallEntry(PDRIVER_INITIALIZE entry, PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NTSTATUS status;
    // From a 16-byte boundary: 4 bytes of padding, two arguments, the return address, so that
    // the entry point finds its arguments at an address 4 past a 16-byte boundary.
    asm volatile("mov %%esp, %%esi\n\t"
                 "and $-16, %%esp\n\t"
                 "sub $4, %%esp\n\t"
                 "push %3\n\t"
                 "push %2\n\t"
                 "call *%1\n\t"
                 "mov %%esi, %%esp"
                 : "=a"(status)
                 : "r"(entry), "r"(driver), "r"(registryPath)
                 : "esi", "ecx", "edx", "memory", "cc");
    return status;
}

// ---- the fault handler: a call into the discarded INIT section, pageable code at raised IRQL,
// an access a section does not allow, and the special pool's pages

struct sigaction g_previous;

// The faulting access, from the signal's context.
struct Access {
    const void* address;
    bool        write, execute;
    uintptr_t   esp;                // the stack, whose top is a return address after a call
};

// Whether a section's own protection allows the access (its PAGE sections may only be closed).
bool Allows(int prot, const Access& access)
{
    if (access.execute)
        return prot & PROT_EXEC;
    return prot & (access.write ? PROT_WRITE : PROT_READ);
}

const Image::Range* PageableAt(const Image& image, uint32_t offset)
{
    for (const Image::Range& r : image.pageable)
        if (offset >= r.rva && offset < r.rva + r.size)
            return &r;
    return nullptr;
}

[[noreturn]] void ImageFault(const Image& image, uint32_t offset, const Access& access)
{
    char where[160];
    snprintf(where, sizeof where, "%s+0x%x", image.name.c_str(), offset);
    const uintptr_t returnAddress = access.execute ? *(const uintptr_t*)access.esp : 0;
    if (returnAddress && ImageAt((const void*)returnAddress)) {
        // A call or jump into the range: the return address names the caller.
        const Image* from = ImageAt((const void*)returnAddress);
        snprintf(where + strlen(where), sizeof where - strlen(where), ", called from %s+0x%x", from->name.c_str(),
                 unsigned(returnAddress - uintptr_t(from->base)));
    }
    bool inInit = image.initDiscarded && offset >= image.init.rva && offset < image.init.rva + image.init.size;
    if (inInit)
        Fatal("init-code", std::string("a call into the INIT section at ") + where +
                               ", which the platform discarded when the driver's entry point returned");
    const char* what = access.execute ? "code run at " : access.write ? "a write to " : "a read of ";
    Fatal("image-access", what + std::string(where) + ", which its section does not allow");
}

void OnFault(int signal, siginfo_t* info, void* context)
{
    auto* uc = static_cast<ucontext_t*>(context);
    constexpr greg_t kWriteFault = 2;   // the page fault's error code: the access was a write
    const Access access{ info->si_addr, (uc->uc_mcontext.gregs[REG_ERR] & kWriteFault) != 0,
                         uintptr_t(uc->uc_mcontext.gregs[REG_EIP]) == uintptr_t(info->si_addr),
                         uintptr_t(uc->uc_mcontext.gregs[REG_ESP]) };
    if (SpecialPoolFault(access.address, access.write))
        return;                         // reported; the access runs again, now allowed
    Image* image = FindImage(access.address);
    if (!image) {
        // Not ours: let the handler before us (or the default) take the fault when it recurs.
        sigaction(SIGSEGV, &g_previous, nullptr);
        return;
    }
    uint32_t offset = uint32_t((const uint8_t*)access.address - image->base);
    const Image::Range* pageable = PageableAt(*image, offset);
    if (pageable && Allows(pageable->prot, access)) {
        PageableUsed(*image, offset);
        return;                         // the instruction runs again, now allowed
    }
    ImageFault(*image, offset, access);
}

}  // namespace

void InstallFaultHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &g_previous);
    });
}

namespace {

// ---- the service keys' image paths

std::mutex g_servicesLock;
std::map<std::u16string, std::string> g_services;   // by upper-case service name

std::u16string UpperName(const std::u16string& s)
{
    std::u16string out(s);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
    return out;
}

}  // namespace

Image* ImageAt(const void* address) { return FindImage(address); }

std::atomic<int> g_pageableImages{0};

void FollowRaisedIrql(bool raised)
{
    std::lock_guard guard(g_pageLock);
    // Threads raised before an image was loaded are not counted: at worst a miss.
    if (raised)
        g_raised++;
    else if (g_raised > 0)
        g_raised--;
    if (g_raised == 0)
        g_pageSuspended = false;
    ProtectPageableLocked();
}

void ReleaseImages()
{
    std::vector<Image*> images;
    {
        std::lock_guard page(g_pageLock);
        std::lock_guard guard(g_imagesLock);
        for (auto& slot : g_images)
            if (Image* i = slot.exchange(nullptr))
                images.push_back(i);
        g_pageableImages = 0;
        g_raised = 0;                   // every thread of the machine has ended
        g_pageSuspended = false;
        g_pageOpen = 0;
    }
    for (Image* i : images)
        Unmap(i);
}

}  // namespace standin::ldr

namespace standin {

using namespace standin::ldr;

void SetDriverImage(const std::u16string& service, const std::string& path)
{
    std::lock_guard guard(g_servicesLock);
    if (path.empty())
        g_services.erase(UpperName(service));
    else
        g_services[UpperName(service)] = path;
}

std::string DriverImage(const std::u16string& service)
{
    std::lock_guard guard(g_servicesLock);
    auto it = g_services.find(UpperName(service));
    return it == g_services.end() ? std::string() : it->second;
}

std::string CheckDriverImage(const std::string& path, NTSTATUS* status)
{
    Failure failure;
    if (Image* image = Load(path, &failure))
        Release(image);
    if (status)
        *status = failure.status;
    return failure.reason;
}

PDRIVER_INITIALIZE DriverEntryFromEnvironment(const std::u16string& service, PDRIVER_INITIALIZE builtIn,
                                              const char* variable)
{
    const char* path = getenv(variable);
    if (!path || !*path)
        return builtIn;
    SetDriverImage(service, path);
    return ImageDriverEntry;
}

NTSTATUS NTAPI ImageDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    std::u16string service = ToU16(&DriverObject->DriverExtension->ServiceKeyName);
    std::string path = DriverImage(service);
    Failure failure{ STATUS_OBJECT_NAME_NOT_FOUND, "no image file is named for the service" };
    Image* image = path.empty() ? nullptr : Load(path, &failure);
    if (!image) {
        char status[16];
        snprintf(status, sizeof status, "0x%08lX", (unsigned long)failure.status);
        DebuggerWrite("*** driver " + ToUtf8(service) + " (" + path + ") failed to load with status " + status +
                      ": " + failure.reason + "\n");
        return failure.status;
    }
    image->driver = CurrentDriver();
    DriverObject->DriverStart = image->base;
    DriverObject->DriverSize = image->size;
    DriverObject->DriverSection = image;
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(image->base + image->entryRva);
    DriverObject->DriverInit = entry;
    NTSTATUS status = CallEntry(entry, DriverObject, RegistryPath);
    if (image->init.size) {
        mprotect(image->base + image->init.rva, image->init.size, PROT_NONE);
        image->initDiscarded = true;
    }
    return status;
}

}  // namespace standin
