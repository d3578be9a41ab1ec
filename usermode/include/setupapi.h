/*
 * setupapi.h - the device-interface part of the setup API: the enabled interfaces of a class, as
 * a snapshot a program walks and then destroys, and the path of each, which CreateFile opens.
 *
 * Only what a device-facing program needs is offered: SetupDiGetClassDevsA with
 * DIGCF_PRESENT | DIGCF_DEVICEINTERFACE and a class, SetupDiEnumDeviceInterfaces,
 * SetupDiGetDeviceInterfaceDetailA (with the platform's two-call size protocol and cbSize
 * checks; it fills the SP_DEVINFO_DATA of the interface's device when given one), and for that
 * device SetupDiGetDeviceInstanceIdA and SetupDiGetDeviceRegistryPropertyA with
 * SPDRP_HARDWAREID; SetupDiDestroyDeviceInfoList.  Anything else fails loudly.
 *
 * Beside them, one call of the stand-in's own, StandinWaitForDeviceInterface, lets a program
 * wait on the kernel clock for an interface of a class to arrive instead of polling.
 */
#ifndef _SETUPAPI_H_STANDIN
#define _SETUPAPI_H_STANDIN

#include <windows.h>

#define WINSETUPAPI

typedef PVOID HDEVINFO;
typedef HANDLE HWND;

#define DIGCF_DEFAULT           0x00000001
#define DIGCF_PRESENT           0x00000002
#define DIGCF_ALLCLASSES        0x00000004
#define DIGCF_PROFILE           0x00000008
#define DIGCF_DEVICEINTERFACE   0x00000010

#define SPDRP_HARDWAREID        0x00000001

#define REG_MULTI_SZ            7

#define SPINT_ACTIVE    0x00000001
#define SPINT_DEFAULT   0x00000002
#define SPINT_REMOVED   0x00000004

/* 32-bit layouts: the platform packs these records to one byte on x86, so that
 * sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) is 5, the cbSize the detail call insists on. */
#pragma pack(push, 1)
typedef struct _SP_DEVINFO_DATA {
    DWORD     cbSize;
    GUID      ClassGuid;
    DWORD     DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD     cbSize;
    GUID      InterfaceClassGuid;
    DWORD     Flags;            /* SPINT_* */
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR  DevicePath[1];        /* "\\?\..." NUL-terminated, as long as the size given allows */
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "SP_DEVINFO_DATA is 28 bytes on x86");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "SP_DEVICE_INTERFACE_DATA is 28 bytes on x86");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "detail record is 5 bytes on x86");
#endif

EXTERN_C_START

WINSETUPAPI HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator,
    HWND hwndParent, DWORD Flags);
WINSETUPAPI BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData, const GUID* InterfaceClassGuid, DWORD MemberIndex,
    PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
WINSETUPAPI BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
    PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData, DWORD DeviceInterfaceDetailDataSize,
    PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
WINSETUPAPI BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData, PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
    PDWORD RequiredSize);
WINSETUPAPI BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData, DWORD Property, PDWORD PropertyRegDataType,
    PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize);
WINSETUPAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
#define SetupDiGetClassDevs SetupDiGetClassDevsA
#define SetupDiGetDeviceInterfaceDetail SetupDiGetDeviceInterfaceDetailA
#define SetupDiGetDeviceInstanceId SetupDiGetDeviceInstanceIdA
#define SetupDiGetDeviceRegistryProperty SetupDiGetDeviceRegistryPropertyA

/* The stand-in's own: waits, on the kernel clock, until an interface of the class has arrived
 * (been enabled) more than ArrivalsSeen times since boot and one is enabled now.  Returns TRUE
 * then; FALSE with ERROR_TIMEOUT when TimeoutMs (INFINITE: no limit) passes first.  *Arrivals,
 * when given, receives the class's arrival count at return, to pass as ArrivalsSeen next time.
 * With ArrivalsSeen 0 it returns at once when an interface of the class is enabled. */
WINSETUPAPI BOOL WINAPI StandinWaitForDeviceInterface(const GUID* InterfaceClassGuid,
    DWORD ArrivalsSeen, DWORD TimeoutMs, PDWORD Arrivals);

EXTERN_C_END

#endif /* _SETUPAPI_H_STANDIN */
