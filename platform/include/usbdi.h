/* usbdi.h - the USB driver interface: URBs, USBD status codes and the internal control codes. */
#ifndef _USBDI_H_STANDIN
#define _USBDI_H_STANDIN
#include <usb.h>
#include <usbioctl.h>
#endif
