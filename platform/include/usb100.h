/*
 * usb100.h - USB 1.x standard descriptors and request codes (chapter 9 of the USB standard).
 * Wire records: packed, little-endian, sizes checked.  Needs only the basic types, so that
 * user-mode programs include it as drivers do.
 */
#ifndef _USB100_H_STANDIN
#define _USB100_H_STANDIN

#include <ntdef.h>

#define USB_DEVICE_DESCRIPTOR_TYPE              0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE       0x02
#define USB_STRING_DESCRIPTOR_TYPE              0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE           0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE            0x05

#define USB_REQUEST_GET_STATUS                  0x00
#define USB_REQUEST_CLEAR_FEATURE               0x01
#define USB_REQUEST_SET_FEATURE                 0x03
#define USB_REQUEST_SET_ADDRESS                 0x05
#define USB_REQUEST_GET_DESCRIPTOR              0x06
#define USB_REQUEST_SET_DESCRIPTOR              0x07
#define USB_REQUEST_GET_CONFIGURATION           0x08
#define USB_REQUEST_SET_CONFIGURATION           0x09
#define USB_REQUEST_GET_INTERFACE               0x0A
#define USB_REQUEST_SET_INTERFACE               0x0B
#define USB_REQUEST_SYNC_FRAME                  0x0C

#define USB_FEATURE_ENDPOINT_STALL              0x0000
#define USB_FEATURE_REMOTE_WAKEUP               0x0001

#define USB_ENDPOINT_DIRECTION_MASK             0x80
/* The two tests differ in their values: for address 0x81, IN gives 0x80 and OUT gives 0; for 0x02,
   IN gives 0 and OUT gives 1. Test IN for non-zero and do not compare it with TRUE. */
#define USB_ENDPOINT_DIRECTION_OUT(addr)        (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr)         ((addr) & USB_ENDPOINT_DIRECTION_MASK)
/* Applies to the endpoint descriptor's bmAttributes, not to its address. Mask before comparing,
   since isochronous endpoints use higher bits of that byte too. */
#define USB_ENDPOINT_TYPE_MASK                  0x03
#define USB_ENDPOINT_TYPE_CONTROL               0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS           0x01
#define USB_ENDPOINT_TYPE_BULK                  0x02
#define USB_ENDPOINT_TYPE_INTERRUPT             0x03

#define USB_CONFIG_BUS_POWERED                  0x80
#define USB_CONFIG_SELF_POWERED                 0x40
#define USB_CONFIG_REMOTE_WAKEUP                0x20

#pragma pack(push, 1)
/* The two bytes that each descriptor starts with. Code walking a configuration reads them first
   and steps on by bLength; a bLength of 0 must end the walk, as it would never advance. */
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR  bLength;
    UCHAR  bDescriptorType;
    USHORT bcdUSB;
    UCHAR  bDeviceClass;
    UCHAR  bDeviceSubClass;
    UCHAR  bDeviceProtocol;
    UCHAR  bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR  iManufacturer;
    UCHAR  iProduct;
    UCHAR  iSerialNumber;
    UCHAR  bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR  bLength;
    UCHAR  bDescriptorType;
    /* Bytes of the whole set: this record plus the interface, endpoint and other descriptors sent
       after it. One interface with two endpoints gives 9 + 9 + 7 + 7 = 32, so a first read of 9
       bytes tells how much to fetch. */
    USHORT wTotalLength;
    UCHAR  bNumInterfaces;
    UCHAR  bConfigurationValue;
    UCHAR  iConfiguration;
    UCHAR  bmAttributes;
    /* In units of 2 mA: 50 means 100 mA. */
    UCHAR  MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR  bLength;
    UCHAR  bDescriptorType;
    UCHAR  bEndpointAddress;
    UCHAR  bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR  bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    /* The characters run on past the declared one, without a terminating zero. Their count is
       (bLength - 2) / 2, so a bLength of 18 means 8 characters. */
    WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "descriptor layout");
/* Packing is what keeps this at 9 and the endpoint record at 7; aligned USHORT fields would pad
   them to 10 and 8. */
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "descriptor layout");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "descriptor layout");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "descriptor layout");
#endif

#endif /* _USB100_H_STANDIN */
