/*
 * tinydriver.c - two small drivers for the image loader's tests, built with the cross toolchain
 * like the shipped driver and with no header of either platform:
 *   -DCALLS_INIT  its unload routine calls a routine of its INIT section, which the platform
 *                 discarded when DriverEntry returned;
 *   -DLEAKS_POOL  its DriverEntry allocates a pool block that nothing frees;
 *   -DPAGE_AT_DISPATCH  its DriverEntry calls a routine of its PAGE section at DISPATCH_LEVEL, twice,
 *                       with calls at PASSIVE_LEVEL before and between;
 *   -DWRITES_PAGE  its DriverEntry writes to the code of its PAGE section.
 */
typedef long NTSTATUS;
typedef void (__stdcall *UNLOAD_ROUTINE)(void* DriverObject);

/* DRIVER_OBJECT.DriverUnload on 32-bit x86. */
#define DRIVER_UNLOAD_OFFSET 0x34

#define INIT_CODE __attribute__((section("INIT"), noinline, noipa))

#ifdef CALLS_INIT
INIT_CODE static int InitOnly(void) { return 1; }

static void __stdcall Unload(void* DriverObject)
{
    (void)DriverObject;
    InitOnly();
}
#endif

#ifdef LEAKS_POOL
__declspec(dllimport) void* __stdcall ExAllocatePoolWithTag(int PoolType, unsigned long Bytes, unsigned long Tag);

static void __stdcall Unload(void* DriverObject) { (void)DriverObject; }
#endif

#ifdef PAGE_AT_DISPATCH
__declspec(dllimport) unsigned char __fastcall KfRaiseIrql(unsigned char NewIrql);
__declspec(dllimport) void __fastcall KfLowerIrql(unsigned char NewIrql);
#define DISPATCH_LEVEL 2

__attribute__((section("PAGE"), noinline, noipa)) static int Pageable(void) { return 1; }

static void __stdcall Unload(void* DriverObject) { (void)DriverObject; }
#endif

#ifdef WRITES_PAGE
__attribute__((section("PAGE"), noinline, noipa, used)) int Pageable(void) { return 1; }

static void __stdcall Unload(void* DriverObject) { (void)DriverObject; }
#endif

INIT_CODE NTSTATUS __stdcall DriverEntry(void* DriverObject, void* RegistryPath)
{
    (void)RegistryPath;
#ifdef PAGE_AT_DISPATCH
    Pageable();                         /* at PASSIVE_LEVEL: allowed */
    unsigned char old = KfRaiseIrql(DISPATCH_LEVEL);
    Pageable();
    KfLowerIrql(old);
    Pageable();                         /* allowed again once lowered */
    old = KfRaiseIrql(DISPATCH_LEVEL);
    Pageable();                         /* and caught again at the next raise */
    KfLowerIrql(old);
#endif
#ifdef WRITES_PAGE
    *(volatile unsigned char*)(void*)Pageable = 0xC3;
#endif
#ifdef LEAKS_POOL
    if (!ExAllocatePoolWithTag(0 /* NonPagedPool */, 24, 0x796E6954 /* "Tiny" */))
        return (NTSTATUS)0xC000009A;    /* STATUS_INSUFFICIENT_RESOURCES */
#endif
    *(UNLOAD_ROUTINE*)((char*)DriverObject + DRIVER_UNLOAD_OFFSET) = Unload;
    return 0;
}
