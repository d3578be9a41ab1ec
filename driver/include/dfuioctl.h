/*
 * dfuioctl.h - what user-mode programs see of the DFU driver: the device interface class, the
 * device I/O control codes and the records they carry.
 *
 * Included by the driver and by user-mode programs.  The includer provides the platform's basic
 * types, GUID and CTL_CODE first: kernel code through <wdm.h>, user-mode code through <windows.h>
 * and <winioctl.h>.  Every record is packed and little-endian, as it crosses the user boundary.
 */
#ifndef DFUIOCTL_H
#define DFUIOCTL_H

/* Device interface class of every DFU device the driver serves:
 * {2A0BB37D-7676-4393-B666-7DC30A9F51E9}.  It is the only way to open a device. */
#define DFU_INTERFACE_GUID_INIT \
    { 0x2A0BB37D, 0x7676, 0x4393, { 0xB6, 0x66, 0x7D, 0xC3, 0x0A, 0x9F, 0x51, 0xE9 } }
static const GUID GUID_DEVINTERFACE_DFU = DFU_INTERFACE_GUID_INIT;

/* All codes: FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS; functions 0x801-0x811, 0x81C. */
#define DFU_IOCTL(function) CTL_CODE(FILE_DEVICE_UNKNOWN, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_SET_READ_TIMEOUT              DFU_IOCTL(0x801)    /* 0x222004 in: 1 byte, tenths of a second */
#define IOCTL_GET_DEVICE_DESCRIPTOR         DFU_IOCTL(0x802)    /* 0x222008 out: device descriptor */
#define IOCTL_GET_CONFIGURATION_DESCRIPTORS DFU_IOCTL(0x803)    /* 0x22200C out: whole configuration */
#define IOCTL_GET_SPECIFIED_DESCRIPTOR      DFU_IOCTL(0x804)    /* 0x222010 in: DFU_DESCRIPTOR_REQUEST */
#define IOCTL_GET_STATUSES                  DFU_IOCTL(0x805)    /* 0x222014 out: DFU_USB_STATUSES */
#define IOCTL_GET_FRAME_INFO                DFU_IOCTL(0x806)    /* 0x222018 out: DFU_FRAME_INFO */
#define IOCTL_RESET_PORT                    DFU_IOCTL(0x807)    /* 0x22201C cycles the port */
#define IOCTL_RESET_DEVICE                  DFU_IOCTL(0x808)    /* 0x222020 resets the port if needed */
#define IOCTL_GETFUNCTIONNALDESCRIPTOR      DFU_IOCTL(0x809)    /* 0x222024 in: configuration; out: DFU_FUNCTIONAL_DESCRIPTOR */
#define IOCTL_GET_SET_CONFIGURATION         DFU_IOCTL(0x80A)    /* 0x222028 in: configuration */
#define IOCTL_DFU_DETACH                    DFU_IOCTL(0x80B)    /* 0x22202C in: configuration */
#define IOCTL_DFU_DNLOAD                    DFU_IOCTL(0x80C)    /* 0x222030 in: block, configuration, data */
#define IOCTL_DFU_UPLOAD                    DFU_IOCTL(0x80D)    /* 0x222034 in: block, configuration; out: data */
#define IOCTL_DFU_GETSTATUS                 DFU_IOCTL(0x80E)    /* 0x222038 in: configuration; out: 6 bytes */
#define IOCTL_DFU_CLRSTATUS                 DFU_IOCTL(0x80F)    /* 0x22203C in: configuration */
#define IOCTL_DFU_GETSTATE                  DFU_IOCTL(0x810)    /* 0x222040 in: configuration; out: 1 byte */
#define IOCTL_DFU_ABORT                     DFU_IOCTL(0x811)    /* 0x222044 in: configuration */
#define IOCTL_ABORT_COM                     DFU_IOCTL(0x81C)    /* 0x222070 ends a hung request */

/* Read and write limit of a pipe handle, and of a DFU block. */
#define DFU_MAX_PIPE_TRANSFER   32768
#define DFU_MAX_BLOCK           4096

/* Offset of the configuration descriptor in the input of IOCTL_DFU_DNLOAD and IOCTL_DFU_UPLOAD,
 * which carry the block number (2 bytes, little-endian) before it. */
#define DFU_BLOCK_NUMBER_SIZE   2

#pragma pack(push, 1)

/* The DFU functional descriptor as the driver returns it: 10 bytes, 16-bit fields at even offsets. */
typedef struct _DFU_FUNCTIONAL_DESCRIPTOR {
    UCHAR  bLength;
    UCHAR  bDescriptorType;
    UCHAR  bmAttributes;
    UCHAR  Reserved;            /* always 0 */
    USHORT wDetachTimeOut;      /* milliseconds */
    USHORT wTransferSize;       /* bytes, as the device states it */
    USHORT bcdDFUVersion;
} DFU_FUNCTIONAL_DESCRIPTOR, *PDFU_FUNCTIONAL_DESCRIPTOR;

/* Input of IOCTL_GET_SPECIFIED_DESCRIPTOR: exactly 16 bytes. */
typedef struct _DFU_DESCRIPTOR_REQUEST {
    UCHAR  DescriptorType;      /* USB bDescriptorType */
    UCHAR  Unused[3];
    ULONG  Length;              /* bytes asked for */
    ULONG  Index;               /* low byte used */
    ULONG  LanguageId;          /* low 16 bits used */
} DFU_DESCRIPTOR_REQUEST, *PDFU_DESCRIPTOR_REQUEST;

/* Output of IOCTL_GET_STATUSES: three USB GET_STATUS words. */
typedef struct _DFU_USB_STATUSES {
    USHORT DeviceStatus;
    USHORT InterfaceStatus;     /* interface 0 */
    USHORT EndpointStatus;      /* endpoint 0 */
} DFU_USB_STATUSES, *PDFU_USB_STATUSES;

/* Output of IOCTL_GET_FRAME_INFO. */
typedef struct _DFU_FRAME_INFO {
    ULONG  FrameLength;
    ULONG  CurrentFrameNumber;
    ULONG  FrameAlterNumber;    /* frame number reported with the frame length */
} DFU_FRAME_INFO, *PDFU_FRAME_INFO;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DFU_FUNCTIONAL_DESCRIPTOR) == 10, "user-mode record layout");
static_assert(sizeof(DFU_DESCRIPTOR_REQUEST) == 16, "user-mode record layout");
static_assert(sizeof(DFU_USB_STATUSES) == 6, "user-mode record layout");
static_assert(sizeof(DFU_FRAME_INFO) == 12, "user-mode record layout");
static_assert(IOCTL_SET_READ_TIMEOUT == 0x222004 && IOCTL_DFU_ABORT == 0x222044 &&
              IOCTL_ABORT_COM == 0x222070, "control codes");
#endif

#endif /* DFUIOCTL_H */
