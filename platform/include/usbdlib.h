/*
 * usbdlib.h - the USBD library: descriptor parsing and select-configuration requests for USB
 * client drivers, and the URB builder macros.
 */
#ifndef _USBDLIB_H_STANDIN
#define _USBDLIB_H_STANDIN

#include <usbdi.h>

EXTERN_C_START

/* The first interface descriptor at or after StartPosition, within the configuration's
 * wTotalLength, that matches every criterion given (-1 matches anything); NULL if none.  Never
 * reads past wTotalLength; a descriptor of length 0 or one that runs past the end ends the search. */
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

/* A select-configuration URB from pool for every interface of the configuration (alternate
 * setting 0), each entry's Length and NumberOfPipes filled in; its size goes to *Siz.  The caller
 * frees it with ExFreePool.  NULL when no memory or no interface. */
PURB NTAPI USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
    PUSHORT Siz);

VOID NTAPI USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

EXTERN_C_END

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, \
                                     transferBuffer, transferBufferMDL, transferBufferLength, link) \
    do {                                                                                      \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                 \
        (urb)->UrbHeader.Length = (length);                                                  \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);    \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);          \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                        \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                        \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                 \
    } while (0)

#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value,    \
                              index, transferBuffer, transferBufferMDL, transferBufferLength,   \
                              link)                                                             \
    do {                                                                                        \
        (urb)->UrbHeader.Function = (cmd);                                                     \
        (urb)->UrbHeader.Length = (length);                                                    \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);     \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);           \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                 \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);          \
        (urb)->UrbControlVendorClassRequest.Request = (request);                               \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                   \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                   \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                   \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                  \
    } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,          \
                                               transferBufferMDL, transferBufferLength,          \
                                               transferFlags, link)                              \
    do {                                                                                         \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                    \
        (urb)->UrbHeader.Length = (length);                                                     \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                            \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);        \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);              \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                    \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                      \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                     \
    } while (0)

#endif /* _USBDLIB_H_STANDIN */
