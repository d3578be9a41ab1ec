/*
 * busioctl.h - the control device of the virtual USB bus: what a test program asks of it.
 *
 * Included by the bus driver and by the test's control program; the includer provides the
 * platform's basic types and CTL_CODE first (<wdm.h> or <windows.h> and <winioctl.h>).
 */
#ifndef BUSIOCTL_H
#define BUSIOCTL_H

/* Opened as \\.\WineDfuBus by user-mode programs. */
#define BUS_CONTROL_DEVICE_NAME  L"\\Device\\WineDfuBus"
#define BUS_CONTROL_LINK_NAME    L"\\DosDevices\\WineDfuBus"
#define BUS_CONTROL_USER_PATH    L"\\\\.\\WineDfuBus"

#define BUS_IOCTL(function) CTL_CODE(FILE_DEVICE_BUS_EXTENDER, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)

/* in: the device's description as ASCII text, "KEY=VALUE,..." as the loader's --sim takes it
 * (empty: the default device); out: ULONG, the port it was plugged into.  A description the
 * model refuses fails with STATUS_INVALID_PARAMETER, and the text of the reason is in the
 * output buffer instead when it is large enough. */
#define IOCTL_BUS_PLUG           BUS_IOCTL(0x901)
/* in: ULONG port.  The device leaves the bus as if its cable were pulled. */
#define IOCTL_BUS_UNPLUG         BUS_IOCTL(0x902)
/* out: BUS_PORT_STATE[], one per port that holds or held a device since the bus started. */
#define IOCTL_BUS_QUERY_PORTS    BUS_IOCTL(0x903)
/* in: the service name of a driver (UTF-16, no terminator).  The bus unloads it, which runs
 * its unload routine: the Plug and Play manager never unloads a function driver by itself. */
#define IOCTL_BUS_UNLOAD_DRIVER  BUS_IOCTL(0x904)
/* out: what drivers printed to the debugger since the previous call, as text; taken from the
 * bus's buffer, which keeps the latest BUS_DEBUG_BUFFER_SIZE bytes. */
#define IOCTL_BUS_TAKE_DEBUG     BUS_IOCTL(0x905)

#define BUS_DEBUG_BUFFER_SIZE    (1024 * 1024)

#pragma pack(push, 1)
typedef struct _BUS_PORT_STATE {
    ULONG Port;
    ULONG Present;          /* its current child is on the bus */
    ULONG Started;          /* the child's stack has been started and not removed since */
    ULONG Arrivals;         /* children the port has reported so far */
    ULONG Removals;         /* of them, those gone for good: left the bus and removed (PDO deleted) */
} BUS_PORT_STATE, *PBUS_PORT_STATE;
#pragma pack(pop)

#endif
