// image.h - loading a driver from its PE32 file, as the platform's loader does it, instead of the
// driver linked into the program.
//
// The file is read, checked (i386, native subsystem, an entry point), mapped section by section,
// relocated, and every import is bound by name to the stand-in's routines of ntoskrnl.exe, hal.dll
// and usbd.sys.  Then its entry point is called with the driver object and registry path like any
// driver's; when it returns, the INIT section is made inaccessible, as the platform discards it,
// and a later call into it stops the machine with a report naming the image and the offset.
#pragma once

#include <wdm.h>

#include <string>

namespace standin {

// Names the file that the driver of this service is loaded from, for every machine of the
// process (the service key's image path).  An empty path removes it.
void SetDriverImage(const std::u16string& service, const std::string& path);
std::string DriverImage(const std::u16string& service);

// A driver entry for Machine::LoadDriver and PnpManager::AddDriver: maps a fresh copy of the file
// named for the driver object's service, binds it and calls its entry point.  A file that cannot
// be loaded fails the load with the platform's status (STATUS_INVALID_IMAGE_FORMAT for a damaged
// or foreign file, STATUS_DRIVER_ENTRYPOINT_NOT_FOUND for an import the platform does not
// export, ...) and a line in the kernel debugger naming the reason.
NTSTATUS NTAPI ImageDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Checks that the file would load (read, checked, mapped and bound, without running any of it),
// on any thread, with or without a machine.  Returns "" when it would, else the reason.
std::string CheckDriverImage(const std::string& path, NTSTATUS* status = nullptr);

// The entry to load the driver of this service with: ImageDriverEntry when the environment
// variable names a file (which is then registered as its image), else the built-in entry.
PDRIVER_INITIALIZE DriverEntryFromEnvironment(const std::u16string& service, PDRIVER_INITIALIZE builtIn,
                                              const char* variable);

}  // namespace standin
