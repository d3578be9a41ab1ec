// usbd_exports.cpp - the USBD library's routines that driver images import from usbd.sys, by
// their plain and their decorated names, for the image loader.  Every program links this file
// whole (see CMakeLists.txt).
#include <usbdlib.h>

#include "kernel/exports.h"

namespace standin {
namespace {

constexpr const char* Usbd = "usbd.sys";

const ldr::Export kExports[] = {
    { Usbd, "USBD_ParseConfigurationDescriptorEx", (void*)&USBD_ParseConfigurationDescriptorEx },
    { Usbd, "_USBD_ParseConfigurationDescriptorEx@28", (void*)&USBD_ParseConfigurationDescriptorEx },
    { Usbd, "USBD_CreateConfigurationRequest", (void*)&USBD_CreateConfigurationRequest },
    { Usbd, "_USBD_CreateConfigurationRequest@8", (void*)&USBD_CreateConfigurationRequest },
    { Usbd, "USBD_GetUSBDIVersion", (void*)&USBD_GetUSBDIVersion },
    { Usbd, "_USBD_GetUSBDIVersion@4", (void*)&USBD_GetUSBDIVersion },
};

const ldr::ExportRegistration kRegistered(kExports);

}  // namespace
}  // namespace standin
