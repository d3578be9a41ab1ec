/*
 * usbdlib.h for the real-platform build: the toolchain's header declares the USBD library's
 * routines without C linkage, so C++ callers would look for mangled names that usbd.sys does
 * not export.  Wrap it.
 */
#ifndef DFU_WINDOWS_USBDLIB_H
#define DFU_WINDOWS_USBDLIB_H
#ifdef __cplusplus
extern "C" {
#endif
#include_next <usbdlib.h>
#ifdef __cplusplus
}
#endif
#endif
