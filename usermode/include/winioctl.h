/*
 * winioctl.h - device I/O control codes for user-mode programs: CTL_CODE, the transfer methods,
 * the access bits and the device types.  Every definition is spelt token for token as <wdm.h>
 * spells it, and guarded, so the two headers may meet in one translation unit.
 */
#ifndef _WINIOCTL_H_STANDIN
#define _WINIOCTL_H_STANDIN

#include <windows.h>

#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
#endif
#ifndef DEVICE_TYPE_FROM_CTL_CODE
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode) & 0xffff0000) >> 16)
#endif
#ifndef METHOD_FROM_CTL_CODE
#define METHOD_FROM_CTL_CODE(ctrlCode)      ((ULONG)((ctrlCode) & 3))
#endif

#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED     0
#endif
#ifndef METHOD_IN_DIRECT
#define METHOD_IN_DIRECT    1
#endif
#ifndef METHOD_OUT_DIRECT
#define METHOD_OUT_DIRECT   2
#endif
#ifndef METHOD_NEITHER
#define METHOD_NEITHER      3
#endif

#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS          0
#endif
#ifndef FILE_READ_ACCESS
#define FILE_READ_ACCESS         0x0001
#endif
#ifndef FILE_WRITE_ACCESS
#define FILE_WRITE_ACCESS        0x0002
#endif
#define FILE_SPECIAL_ACCESS      (FILE_ANY_ACCESS)

#ifndef FILE_DEVICE_CONTROLLER
#define FILE_DEVICE_CONTROLLER   0x00000004
#endif
#ifndef FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_UNKNOWN      0x00000022
#endif
#ifndef FILE_DEVICE_BUS_EXTENDER
#define FILE_DEVICE_BUS_EXTENDER 0x0000002A
#endif
#ifndef FILE_DEVICE_USB
#define FILE_DEVICE_USB          FILE_DEVICE_UNKNOWN
#endif

#endif /* _WINIOCTL_H_STANDIN */
