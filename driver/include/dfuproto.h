/*
 * dfuproto.h - the USB Device Firmware Upgrade class, version 1.1, as the wire carries it.
 *
 * Shared by the driver, the simulated DFU device and the firmware loader: request codes, states,
 * status codes, attribute bits and the class descriptor.  Only plain constants and byte records,
 * so that kernel code, user-mode code and the device model can all include it.
 */
#ifndef DFUPROTO_H
#define DFUPROTO_H

/* Interface class and subclass of a DFU interface (DFU 1.1, 4.2.1 / 4.2.3). */
#define DFU_INTERFACE_CLASS             0xFE    /* application specific */
#define DFU_INTERFACE_SUBCLASS          0x01    /* device firmware upgrade */
#define DFU_PROTOCOL_RUNTIME            0x01    /* the application is running */
#define DFU_PROTOCOL_DFU_MODE           0x02    /* the device is in DFU mode */

/* Class-specific descriptor type of the DFU functional descriptor. */
#define DFU_FUNCTIONAL_DESCRIPTOR_TYPE  0x21
#define DFU_FUNCTIONAL_DESCRIPTOR_SIZE  9       /* DFU 1.1; a DFU 1.0 device sends 7 bytes */
#define DFU_FUNCTIONAL_DESCRIPTOR_SIZE_1_0 7
#define DFU_VERSION_1_0                 0x0100
#define DFU_VERSION_1_1                 0x0110

/* bmRequestType of the class requests: class request, interface recipient. */
#define DFU_REQUEST_TYPE_OUT            0x21    /* host to device */
#define DFU_REQUEST_TYPE_IN             0xA1    /* device to host */

/* bRequest codes. */
#define DFU_DETACH                      0
#define DFU_DNLOAD                      1
#define DFU_UPLOAD                      2
#define DFU_GETSTATUS                   3
#define DFU_CLRSTATUS                   4
#define DFU_GETSTATE                    5
#define DFU_ABORT                       6
#define DFU_REQUEST_COUNT               7

/* bmAttributes of the functional descriptor. */
#define DFU_ATTR_CAN_DNLOAD             0x01
#define DFU_ATTR_CAN_UPLOAD             0x02
#define DFU_ATTR_MANIFESTATION_TOLERANT 0x04
#define DFU_ATTR_WILL_DETACH            0x08

/* Device states (bState). */
#define DFU_STATE_APP_IDLE              0
#define DFU_STATE_APP_DETACH            1
#define DFU_STATE_DFU_IDLE              2
#define DFU_STATE_DNLOAD_SYNC           3
#define DFU_STATE_DNBUSY                4
#define DFU_STATE_DNLOAD_IDLE           5
#define DFU_STATE_MANIFEST_SYNC         6
#define DFU_STATE_MANIFEST              7
#define DFU_STATE_MANIFEST_WAIT_RESET   8
#define DFU_STATE_UPLOAD_IDLE           9
#define DFU_STATE_ERROR                 10
#define DFU_STATE_COUNT                 11

/* Status codes (bStatus). */
#define DFU_STATUS_OK                   0x00
#define DFU_STATUS_ERR_TARGET           0x01
#define DFU_STATUS_ERR_FILE             0x02
#define DFU_STATUS_ERR_WRITE            0x03
#define DFU_STATUS_ERR_ERASE            0x04
#define DFU_STATUS_ERR_CHECK_ERASED     0x05
#define DFU_STATUS_ERR_PROG             0x06
#define DFU_STATUS_ERR_VERIFY           0x07
#define DFU_STATUS_ERR_ADDRESS          0x08
#define DFU_STATUS_ERR_NOTDONE          0x09
#define DFU_STATUS_ERR_FIRMWARE         0x0A
#define DFU_STATUS_ERR_VENDOR           0x0B
#define DFU_STATUS_ERR_USBR             0x0C
#define DFU_STATUS_ERR_POR              0x0D
#define DFU_STATUS_ERR_UNKNOWN          0x0E
#define DFU_STATUS_ERR_STALLEDPKT       0x0F
#define DFU_STATUS_COUNT                16

/* Answer of DFU_GETSTATUS: 6 bytes. */
#define DFU_GETSTATUS_LENGTH            6
#define DFU_GETSTATE_LENGTH             1

/* The names the DFU standard gives the states and statuses, for logs and messages. */
#define DFU_STATE_NAMES { "appIDLE", "appDETACH", "dfuIDLE", "dfuDNLOAD-SYNC", "dfuDNBUSY", \
    "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",          \
    "dfuUPLOAD-IDLE", "dfuERROR" }
#define DFU_STATUS_NAMES { "OK", "errTARGET", "errFILE", "errWRITE", "errERASE",             \
    "errCHECK_ERASED", "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE", "errFIRMWARE",    \
    "errVENDOR", "errUSBR", "errPOR", "errUNKNOWN", "errSTALLEDPKT" }
#define DFU_REQUEST_NAMES { "DFU_DETACH", "DFU_DNLOAD", "DFU_UPLOAD", "DFU_GETSTATUS",       \
    "DFU_CLRSTATUS", "DFU_GETSTATE", "DFU_ABORT" }

/* DFU file suffix (DFU 1.1, appendix B): the last 16 bytes of a file, little-endian. */
#define DFU_SUFFIX_LENGTH               16
#define DFU_SUFFIX_ANY_ID               0xFFFF

#pragma pack(push, 1)
/* The functional descriptor as the device sends it (9 bytes). */
typedef struct _DFU_FUNCTIONAL_DESCRIPTOR_WIRE {
    unsigned char  bLength;
    unsigned char  bDescriptorType;
    unsigned char  bmAttributes;
    unsigned char  wDetachTimeOut[2];   /* milliseconds, little-endian */
    unsigned char  wTransferSize[2];    /* bytes, little-endian */
    unsigned char  bcdDFUVersion[2];    /* little-endian */
} DFU_FUNCTIONAL_DESCRIPTOR_WIRE;

/* The answer of DFU_GETSTATUS (6 bytes). */
typedef struct _DFU_STATUS_WIRE {
    unsigned char  bStatus;
    unsigned char  bwPollTimeout[3];    /* milliseconds, little-endian */
    unsigned char  bState;
    unsigned char  iString;
} DFU_STATUS_WIRE;

/* The file suffix (16 bytes). */
typedef struct _DFU_FILE_SUFFIX_WIRE {
    unsigned char  bcdDevice[2];
    unsigned char  idProduct[2];
    unsigned char  idVendor[2];
    unsigned char  bcdDFU[2];
    unsigned char  ucDfuSignature[3];   /* 'U', 'F', 'D' */
    unsigned char  bLength;             /* 16 */
    unsigned char  dwCRC[4];            /* reflected CRC-32 of everything before, no final inversion */
} DFU_FILE_SUFFIX_WIRE;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DFU_FUNCTIONAL_DESCRIPTOR_WIRE) == DFU_FUNCTIONAL_DESCRIPTOR_SIZE, "wire layout");
static_assert(sizeof(DFU_STATUS_WIRE) == DFU_GETSTATUS_LENGTH, "wire layout");
static_assert(sizeof(DFU_FILE_SUFFIX_WIRE) == DFU_SUFFIX_LENGTH, "wire layout");
#endif

#endif /* DFUPROTO_H */
