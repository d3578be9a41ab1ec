/*
 * usbioctl.h - internal device control codes that a USB client driver sends to the bus driver
 * below it (IRP_MJ_INTERNAL_DEVICE_CONTROL), and the port status bits.
 */
#ifndef _USBIOCTL_H_STANDIN
#define _USBIOCTL_H_STANDIN

#include <wdm.h>

#define USB_SUBMIT_URB              0
#define USB_RESET_PORT              1
#define USB_GET_ROOTHUB_PDO         3
#define USB_GET_PORT_STATUS         4
#define USB_ENABLE_PORT             5
#define USB_GET_HUB_COUNT           6
#define USB_CYCLE_PORT              7

/* Argument1 = the URB. */
#define IOCTL_INTERNAL_USB_SUBMIT_URB      CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
/* No arguments: resets the port if it is connected but not enabled. */
#define IOCTL_INTERNAL_USB_RESET_PORT      CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
/* Argument1 = ULONG that receives USBD_PORT_ENABLED / USBD_PORT_CONNECTED. */
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
/* No arguments: the device leaves the bus and arrives again, as if unplugged and replugged. */
#define IOCTL_INTERNAL_USB_CYCLE_PORT      CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)

#define USBD_PORT_ENABLED       0x00000001
#define USBD_PORT_CONNECTED     0x00000002

#ifdef __cplusplus
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003 && IOCTL_INTERNAL_USB_RESET_PORT == 0x220007 &&
              IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x220013 && IOCTL_INTERNAL_USB_CYCLE_PORT == 0x22001F,
              "internal control codes");
#endif

#endif /* _USBIOCTL_H_STANDIN */
