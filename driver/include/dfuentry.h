/*
 * dfuentry.h - what the system that loads the driver sees of it: its entry point, which the
 * loader calls once with the driver object and the service's registry path, and the pool tag
 * of every block it allocates, which the pool's tools show.  Everything else the driver offers
 * goes through the driver object's dispatch table that DriverEntry fills.
 */
#ifndef DFUENTRY_H
#define DFUENTRY_H

#include <wdm.h>

/* Every buffer the driver allocates: non-paged pool, tag "Wdm " (bytes W, d, m, blank). */
#define DFU_POOL_TAG            ((ULONG)0x206D6457)

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

#endif
