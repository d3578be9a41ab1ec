/*
 * usb.h - USB request blocks (URBs) as the bus driver takes them, and the USBD status codes.
 *
 * The URB layouts are the platform's 32-bit layouts: drivers allocate them by size and the bus
 * driver reads them by field, so their sizes are checked below.
 */
#ifndef _USB_H_STANDIN
#define _USB_H_STANDIN

#include <wdm.h>
#include <usb100.h>

/* URB functions. */
#define URB_FUNCTION_SELECT_CONFIGURATION            0x0000
#define URB_FUNCTION_SELECT_INTERFACE                0x0001
#define URB_FUNCTION_ABORT_PIPE                      0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL       0x0003
/* Abort and RESET_PIPE (0x001E) share struct _URB_PIPE_REQUEST but do different work: abort
   cancels the transfers outstanding on the pipe, while reset clears a halt so that the pipe
   accepts transfers again. */
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL    0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH                0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH                0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER        0x0007
#define URB_FUNCTION_CONTROL_TRANSFER                0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER      0x0009
#define URB_FUNCTION_ISOCH_TRANSFER                  0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE        0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE           0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE        0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT         0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE         0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE      0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT       0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE          0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE       0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT        0x0015
/* Vendor and class requests share one layout that has no field for the full bmRequestType byte.
   The function code supplies the type and the recipient, and the direction comes from
   TransferFlags. The codes have gaps (0x0016 and 0x001D are not defined here), so a table indexed
   by function needs entries for the holes. */
#define URB_FUNCTION_VENDOR_DEVICE                   0x0017
#define URB_FUNCTION_VENDOR_INTERFACE                0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT                 0x0019
#define URB_FUNCTION_CLASS_DEVICE                    0x001A
#define URB_FUNCTION_CLASS_INTERFACE                 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT                  0x001C
#define URB_FUNCTION_RESET_PIPE                      0x001E
#define URB_FUNCTION_CLASS_OTHER                     0x001F
#define URB_FUNCTION_VENDOR_OTHER                    0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER           0x0021
#define URB_FUNCTION_GET_CONFIGURATION               0x0026
#define URB_FUNCTION_GET_INTERFACE                   0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE   0x0028

/* TransferFlags. */
#define USBD_TRANSFER_DIRECTION_OUT     0
#define USBD_TRANSFER_DIRECTION_IN      1
/* Mask for the direction bit. OUT is 0 and cannot be found with a plain AND, so mask first and
   compare: flags 0x3 (IN, short transfer accepted) give 1, flags 0x2 give 0, which is OUT. */
#define USBD_TRANSFER_DIRECTION         0x00000001
#define USBD_SHORT_TRANSFER_OK          0x00000002
#define USBD_START_ISO_TRANSFER_ASAP    0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER      0x00000008

/* USBD status: the two high bits tell success (00), pending (01) and error (1x). */
typedef LONG USBD_STATUS;
/* Tests the sign bit only, so USBD_STATUS_PENDING (0x40000000) passes as well. Use it on a
   completed URB, or rule out pending first. */
#define USBD_SUCCESS(Status)    ((USBD_STATUS)(Status) >= 0)
/* The cast to ULONG makes the shift fill with zeros: 0x40000000 gives 1, 0x80000300 gives 2 and
   0xC0000004 gives 3. A signed shift would smear the sign bit over the error codes. */
#define USBD_PENDING(Status)    ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status)      ((USBD_STATUS)(Status) < 0)

/* The cast in each code keeps it a signed 32-bit value. Error codes are then negative, which
   USBD_SUCCESS and USBD_ERROR rely on, and they compare equal to a stored Status. */
#define USBD_STATUS_SUCCESS                 ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING                 ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_ERROR                   ((USBD_STATUS)0x80000000L)
#define USBD_STATUS_HALTED                  ((USBD_STATUS)0xC0000000L)
#define USBD_STATUS_CRC                     ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF                 ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH    ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID               ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING      ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE       ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID          ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN            ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN           ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN          ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN         ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED            ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO                    ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_ENDPOINT_HALTED         ((USBD_STATUS)0xC0000030L)
#define USBD_STATUS_NO_MEMORY               ((USBD_STATUS)0x80000100L)
#define USBD_STATUS_INVALID_URB_FUNCTION    ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER       ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY              ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_REQUEST_FAILED          ((USBD_STATUS)0x80000500L)
#define USBD_STATUS_INVALID_PIPE_HANDLE     ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH            ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR       ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER    ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_CANCELED                ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_DEVICE_GONE             ((USBD_STATUS)0xC0007000L)

/* All three handle types are plain PVOID, so the compiler accepts one in place of another; a
   mix-up shows only when the request runs. */
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

/* The order matches the transfer type in bits 1..0 of an endpoint descriptor's bmAttributes:
   control 0, isochronous 1, bulk 2, interrupt 3. Code that casts between the two depends on it. */
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

/* The largest transfer a pipe takes unless the driver asks for more at selection. */
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE  0x1000

typedef struct _USBD_PIPE_INFORMATION {
    USHORT           MaximumPacketSize;     /* filled by the bus driver */
    UCHAR            EndpointAddress;       /* filled by the bus driver */
    UCHAR            Interval;              /* filled by the bus driver */
    USBD_PIPE_TYPE   PipeType;              /* filled by the bus driver */
    USBD_PIPE_HANDLE PipeHandle;            /* filled by the bus driver */
    /* An input to the selection request, unlike the fields above it, so it has to be set before
       the URB is sent. */
    ULONG            MaximumTransferSize;   /* set by the client */
    ULONG            PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

/* A record of variable length: 16 fixed bytes and 20 for each pipe. sizeof gives 36 because it
   counts one pipe, whatever the interface has. */
typedef struct _USBD_INTERFACE_INFORMATION {
    /* In a select-configuration URB the next interface record starts this many bytes further on,
       so a wrong value misplaces every later record. Three pipes need 16 + 3 * 20 = 76. */
    USHORT  Length;                 /* bytes of this record, pipe entries included */
    UCHAR   InterfaceNumber;
    UCHAR   AlternateSetting;
    UCHAR   Class;                  /* filled by the bus driver */
    UCHAR   SubClass;
    UCHAR   Protocol;
    UCHAR   Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG   NumberOfPipes;
    /* Declared with one entry, but further entries run on in the memory behind it. The allocation
       must have room for them; GET_USBD_INTERFACE_SIZE gives the size. */
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;            /* BCD */
    ULONG Supported_USB_Version;    /* BCD */
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

/* Declared ahead so that the layouts below can hold UrbLink pointers before the union that
   contains them is complete. */
struct _URB;

/* Takes 32 bytes with 32-bit pointers. It starts at offset 40 in each layout that has it, which
   puts the request-specific fields at offset 72. */
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

/* Comes first in every layout, so Function can be read through UrbHeader before it is known which
   union member applies. */
struct _URB_HEADER {
    USHORT      Length;
    USHORT      Function;
    USBD_STATUS Status;
    PVOID       UsbdDeviceHandle;
    ULONG       UsbdFlags;
};

/* Interface records start at offset 24. One interface with three pipes needs 60 + 2 * 20 = 100
   bytes, more than sizeof(URB), so such a request must be allocated by computed size. */
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;   /* NULL: unconfigure */
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;                    /* one per interface, variable length */
};

/* ConfigurationHandle is at offset 16 here but at 20 in the select-configuration layout, so the
   two union members cannot stand in for each other. The size for n pipes is 20 +
   GET_USBD_INTERFACE_SIZE(n), or 76 for two. */
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
    struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    LONG FrameLengthDelta;
};

/* FrameNumber is at offset 16 here but at 20 in _URB_GET_FRAME_LENGTH; read it through the member
   that matches the function. */
struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL  TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    /* The raw packet in bus order, low byte first in 16-bit fields. Reading an 18-byte device
       descriptor is 80 06 00 01 00 00 12 00. */
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    /* Overwritten with the bytes moved, so a driver that sends the same URB again must set the
       length again first. */
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL  TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

/* From offset 72 the last eight bytes follow a SETUP packet: Index and DescriptorType at 74 form
   wValue, low byte first, and LanguageId at 76 is wIndex. String descriptor 2 gives wValue 0x0302. */
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL  TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR  Index;
    UCHAR  DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    /* GET_STATUS returns two bytes in USB 2.0, so the buffer needs room for a USHORT. */
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL  TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR  Reserved1[4];
    USHORT Index;               /* interface or endpoint; 0 for the device */
    USHORT Reserved2;
};

/* Feature requests have no data stage, so the slots that hold length, buffer and MDL in the other
   control layouts are reserved here. FeatureSelector at 74 and Index at 76 still line up with
   wValue and wIndex. */
struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL  Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL  TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR  RequestTypeReservedBits;
    UCHAR  Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

/* The union is as large as its largest members, 80 bytes. A plain URB variable therefore holds any
   fixed layout, but a select-configuration request only up to one interface with two pipes (60 +
   20). */
typedef struct _URB {
    union {
        struct _URB_HEADER                          UrbHeader;
        struct _URB_SELECT_INTERFACE                UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION            UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST                    UrbPipeRequest;
        struct _URB_FRAME_LENGTH_CONTROL            UrbFrameLengthControl;
        struct _URB_GET_FRAME_LENGTH                UrbGetFrameLength;
        struct _URB_SET_FRAME_LENGTH                UrbSetFrameLength;
        struct _URB_GET_CURRENT_FRAME_NUMBER        UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER                UrbControlTransfer;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER      UrbBulkOrInterruptTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST      UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST      UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST         UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
} URB, *PURB;

/* Size of a select-configuration URB for the given interfaces and pipes (each interface record
 * holds one pipe entry of its own). */
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                       \
    (sizeof(struct _URB_SELECT_CONFIGURATION) +                                                  \
     ((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION) +                              \
     ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))
/* Multiplies before it subtracts, so zero endpoints is valid and gives 36 + 0 - 20 = 16 bytes. */
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                                    \
    (sizeof(USBD_INTERFACE_INFORMATION) + (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) -     \
     sizeof(USBD_PIPE_INFORMATION))

#ifdef __cplusplus
/* These checks hold only with 4-byte pointers: 2 + 2 + 4 + 4 + 4 = 16. A 64-bit build stops here
   instead of misreading the fields. */
static_assert(sizeof(struct _URB_HEADER) == 16, "URB layout");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80, "URB layout");
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 80, "URB layout");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80, "URB layout");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72, "URB layout");
static_assert(sizeof(struct _URB_GET_FRAME_LENGTH) == 24, "URB layout");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20, "pipe information layout");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 36, "interface information layout");
#endif

#endif /* _USB_H_STANDIN */
