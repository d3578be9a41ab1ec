/*
 * dfuflash.c - a minimal firmware loader for the DFU driver, in plain C on the Win32 API.
 *
 *   dfuflash FILE
 *
 * Finds the first DFU device through its device interface, brings it into DFU mode (detach,
 * and a port cycle when the device does not detach by itself), downloads FILE block by block
 * with DFU_GETSTATUS polling, and waits for the manifestation.  A DFU file suffix, when FILE has
 * one, is checked and not sent.  Every failure is reported with the request, the Win32 error,
 * and what the device says of itself.
 *
 * Exit status: 0 flashed; 1 the device refused or failed; 2 usage or file error; 3 no device.
 *
 * What a real loader adds: a choice among several devices (by serial or path), the suffix's
 * vendor and product IDs checked against the device, upload, a time limit on the polls, and an
 * IOCTL_ABORT_COM from a second thread for a request that hangs.
 */
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dfuioctl.h"
#include "dfuproto.h"

#define EXIT_DEVICE_FAILED  1
#define EXIT_USAGE          2
#define EXIT_NO_DEVICE      3

#define INTERFACE_DESCRIPTOR 4      /* USB bDescriptorType of an interface descriptor */
#define CONFIG_BUFFER_SIZE  4096    /* room for any configuration descriptor we expect */
#define REENUMERATE_TRIES   50      /* 50 x 100 ms for the device to come back in DFU mode */
#define REENUMERATE_POLL_MS 100

static const char* const StateNames[] = DFU_STATE_NAMES;
static const char* const StatusNames[] = DFU_STATUS_NAMES;

/* An open DFU device: its handle, its whole configuration descriptor (which every DFU control
 * code carries in its input) and what its DFU interface says. */
typedef struct _DFU_DEVICE {
    HANDLE Handle;
    UCHAR  Config[CONFIG_BUFFER_SIZE];
    USHORT ConfigLength;            /* wTotalLength */
    UCHAR  Protocol;                /* DFU_PROTOCOL_RUNTIME or DFU_PROTOCOL_DFU_MODE */
    DFU_FUNCTIONAL_DESCRIPTOR Functional;
} DFU_DEVICE;

static const char* StateName(UCHAR state)
{
    return state < DFU_STATE_COUNT ? StateNames[state] : "(unknown state)";
}

static const char* StatusName(UCHAR status)
{
    return status < DFU_STATUS_COUNT ? StatusNames[status] : "(unknown status)";
}

/* The Win32 errors the driver's control codes end with, and what they mean for a loader. */
static const char* ErrorText(DWORD error)
{
    switch (error) {
    case ERROR_GEN_FAILURE:          return "the request failed, timed out or was aborted";
    case ERROR_DEVICE_NOT_CONNECTED: return "the device is not started (or has left)";
    case ERROR_ACCESS_DENIED:        return "the device is being stopped or removed";
    case ERROR_INVALID_PARAMETER:    return "the input is not what the control code takes";
    case ERROR_MR_MID_NOT_FOUND:     return "the configuration descriptor has no DFU interface";
    case ERROR_NO_SYSTEM_RESOURCES:  return "the driver is out of memory";
    case ERROR_INVALID_FUNCTION:     return "the driver does not know the control code";
    default:                         return "unexpected error";
    }
}

static void ReportError(const char* what)
{
    DWORD error = GetLastError();
    fprintf(stderr, "dfuflash: %s failed: Win32 error %lu (%s)\n", what, (unsigned long)error, ErrorText(error));
}

/* ------------------------------------------------------------------ finding and opening */

/* DeviceIoControl without overlapped I/O insists on a count to write, even when none is used. */
static BOOL Control(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* got)
{
    DWORD ignored;
    return DeviceIoControl(handle, code, in, inSize, out, outSize, got != NULL ? got : &ignored, NULL);
}

/* A DFU control code whose input is the configuration descriptor alone. */
static BOOL DfuRequest(DFU_DEVICE* dev, DWORD code, void* out, DWORD outSize, DWORD* got)
{
    return Control(dev->Handle, code, dev->Config, dev->ConfigLength, out, outSize, got);
}

/* The device path of the first enabled DFU interface, or FALSE when there is none. */
static BOOL FindDevicePath(char* path, DWORD size)
{
    HDEVINFO set;
    SP_DEVICE_INTERFACE_DATA iface;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
    DWORD needed = 0;
    BOOL found = FALSE;

    set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DFU, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return FALSE;
    iface.cbSize = sizeof iface;
    if (SetupDiEnumDeviceInterfaces(set, NULL, &GUID_DEVINTERFACE_DFU, 0, &iface)) {
        /* The first call tells the size of the detail record, the second fills it. */
        SetupDiGetDeviceInterfaceDetailA(set, &iface, NULL, 0, &needed, NULL);
        detail = needed >= sizeof *detail ? (PSP_DEVICE_INTERFACE_DETAIL_DATA_A)malloc(needed) : NULL;
        if (detail != NULL) {
            detail->cbSize = sizeof *detail;
            if (SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, needed, NULL, NULL) &&
                strlen(detail->DevicePath) < size) {
                strcpy(path, detail->DevicePath);
                found = TRUE;
            }
            free(detail);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

/* The DFU interface of the configuration descriptor: its protocol, or 0 when there is none. */
static UCHAR DfuProtocol(const UCHAR* config, USHORT length)
{
    USHORT at = 0;
    while (at + 2 <= length && config[at] >= 2) {
        const UCHAR* d = config + at;
        if (d[1] == INTERFACE_DESCRIPTOR && d[0] >= 9 && at + 9 <= length &&
            d[5] == DFU_INTERFACE_CLASS && d[6] == DFU_INTERFACE_SUBCLASS)
            return d[7];
        at = (USHORT)(at + d[0]);
    }
    return 0;
}

/* Opens the first DFU device and reads its configuration and functional descriptors. */
static int OpenDevice(DFU_DEVICE* dev)
{
    char path[MAX_PATH * 2];
    DWORD got = 0;

    if (!FindDevicePath(path, sizeof path)) {
        fprintf(stderr, "dfuflash: no DFU device found\n");
        return EXIT_NO_DEVICE;
    }
    /* An empty file name under the interface's path opens the device itself. */
    dev->Handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (dev->Handle == INVALID_HANDLE_VALUE) {
        ReportError("opening the device");
        return EXIT_NO_DEVICE;
    }
    /* A failed query succeeds with no bytes: the count tells. */
    if (!Control(dev->Handle, IOCTL_GET_CONFIGURATION_DESCRIPTORS, NULL, 0, dev->Config, sizeof dev->Config,
                 &got) || got < 9) {
        fprintf(stderr, "dfuflash: the device's configuration descriptor cannot be read\n");
        return EXIT_DEVICE_FAILED;
    }
    dev->ConfigLength = (USHORT)(dev->Config[2] | dev->Config[3] << 8);
    if (got < dev->ConfigLength) {
        fprintf(stderr, "dfuflash: the configuration descriptor is %u bytes, larger than %u\n",
                dev->ConfigLength, (unsigned)sizeof dev->Config);
        return EXIT_DEVICE_FAILED;
    }
    dev->Protocol = DfuProtocol(dev->Config, dev->ConfigLength);
    if (!DfuRequest(dev, IOCTL_GETFUNCTIONNALDESCRIPTOR, &dev->Functional, sizeof dev->Functional, &got)) {
        ReportError("IOCTL_GETFUNCTIONNALDESCRIPTOR");
        return EXIT_DEVICE_FAILED;
    }
    printf("%s: %s mode, transfer size %u, attributes 0x%02X\n", path,
           dev->Protocol == DFU_PROTOCOL_DFU_MODE ? "DFU" : "runtime", dev->Functional.wTransferSize,
           dev->Functional.bmAttributes);
    return 0;
}

static void CloseDevice(DFU_DEVICE* dev)
{
    if (dev->Handle != INVALID_HANDLE_VALUE)
        CloseHandle(dev->Handle);
    dev->Handle = INVALID_HANDLE_VALUE;
}

/* ------------------------------------------------------------------ DFU requests */

static BOOL GetStatus(DFU_DEVICE* dev, DFU_STATUS_WIRE* status)
{
    DWORD got = 0;
    if (!DfuRequest(dev, IOCTL_DFU_GETSTATUS, status, sizeof *status, &got))
        return FALSE;
    if (got != sizeof *status) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

static DWORD PollTimeout(const DFU_STATUS_WIRE* status)
{
    return status->bwPollTimeout[0] | status->bwPollTimeout[1] << 8 | (DWORD)status->bwPollTimeout[2] << 16;
}

/* A failure the device reports: its status and state, and back to dfuIDLE from dfuERROR. */
static void ReportStatus(DFU_DEVICE* dev, const DFU_STATUS_WIRE* status)
{
    fprintf(stderr, "dfuflash: the device reports status %s, state %s\n", StatusName(status->bStatus),
            StateName(status->bState));
    if (status->bState == DFU_STATE_ERROR && DfuRequest(dev, IOCTL_DFU_CLRSTATUS, NULL, 0, NULL))
        fprintf(stderr, "dfuflash: DFU_CLRSTATUS returned it to dfuIDLE\n");
}

/* After a request failed: what the device says of itself. */
static void ReportDeviceState(DFU_DEVICE* dev)
{
    DFU_STATUS_WIRE status;
    if (GetStatus(dev, &status))
        ReportStatus(dev, &status);
    else
        fprintf(stderr, "dfuflash: the device does not answer DFU_GETSTATUS either\n");
}

/* Polls DFU_GETSTATUS, waiting bwPollTimeout between polls, while the device is in one of the
 * two busy states.  The state it ends in is in *status. */
static BOOL PollWhile(DFU_DEVICE* dev, UCHAR busy, UCHAR alsoBusy, DFU_STATUS_WIRE* status)
{
    for (;;) {
        if (!GetStatus(dev, status)) {
            ReportError("DFU_GETSTATUS");
            ReportDeviceState(dev);
            return FALSE;
        }
        if (status->bStatus != DFU_STATUS_OK) {
            ReportStatus(dev, status);
            return FALSE;
        }
        if (status->bState != busy && status->bState != alsoBusy)
            return TRUE;
        Sleep(PollTimeout(status));
    }
}

/* After a port cycle or a detach the device leaves the bus and arrives again, as another
 * device: closes the handle, and opens the device once it is back in the mode asked for. */
static int Reopen(DFU_DEVICE* dev, UCHAR protocol)
{
    int tries;

    CloseDevice(dev);
    for (tries = 0; tries < REENUMERATE_TRIES; tries++) {
        char path[MAX_PATH * 2];
        Sleep(REENUMERATE_POLL_MS);
        if (!FindDevicePath(path, sizeof path))
            continue;
        if (OpenDevice(dev) == 0 && dev->Protocol == protocol)
            return 0;
        CloseDevice(dev);
    }
    fprintf(stderr, "dfuflash: the device did not come back in %s mode\n",
            protocol == DFU_PROTOCOL_DFU_MODE ? "DFU" : "runtime");
    return EXIT_NO_DEVICE;
}

/* A device in runtime mode: detach it, cycle its port unless it detaches by itself, and open it
 * again once it has come back in DFU mode. */
static int EnterDfuMode(DFU_DEVICE* dev)
{
    printf("detaching (wDetachTimeOut %u ms)\n", dev->Functional.wDetachTimeOut);
    if (!DfuRequest(dev, IOCTL_DFU_DETACH, NULL, 0, NULL)) {
        ReportError("DFU_DETACH");
        return EXIT_DEVICE_FAILED;
    }
    if (!(dev->Functional.bmAttributes & DFU_ATTR_WILL_DETACH) &&
        !Control(dev->Handle, IOCTL_RESET_PORT, NULL, 0, NULL, 0, NULL)) {
        ReportError("IOCTL_RESET_PORT");
        return EXIT_DEVICE_FAILED;
    }
    return Reopen(dev, DFU_PROTOCOL_DFU_MODE);
}

/* Sends the image in blocks of the device's transfer size, then the empty block that ends it;
 * leaves in STATUS the device's answer to the last poll. */
static int SendBlocks(DFU_DEVICE* dev, const UCHAR* image, DWORD size, DFU_STATUS_WIRE* status)
{
    DWORD blockSize = dev->Functional.wTransferSize, sent = 0, inputSize;
    USHORT block = 0;
    UCHAR* input;
    int result = 0;

    if (blockSize == 0 || blockSize > DFU_MAX_BLOCK)
        blockSize = DFU_MAX_BLOCK;
    /* Input of IOCTL_DFU_DNLOAD: block number, configuration descriptor, data. */
    input = (UCHAR*)malloc(DFU_BLOCK_NUMBER_SIZE + dev->ConfigLength + blockSize);
    if (input == NULL) {
        fprintf(stderr, "dfuflash: out of memory\n");
        return EXIT_DEVICE_FAILED;
    }
    memcpy(input + DFU_BLOCK_NUMBER_SIZE, dev->Config, dev->ConfigLength);
    for (;;) {
        DWORD length = size - sent < blockSize ? size - sent : blockSize;
        input[0] = (UCHAR)block;
        input[1] = (UCHAR)(block >> 8);
        memcpy(input + DFU_BLOCK_NUMBER_SIZE + dev->ConfigLength, image + sent, length);
        inputSize = DFU_BLOCK_NUMBER_SIZE + dev->ConfigLength + length;
        if (!Control(dev->Handle, IOCTL_DFU_DNLOAD, input, inputSize, NULL, 0, NULL)) {
            char what[64];
            sprintf(what, "DFU_DNLOAD of block %u", block);
            ReportError(what);
            ReportDeviceState(dev);
            result = EXIT_DEVICE_FAILED;
            break;
        }
        /* The empty block asks the device to manifest the image: the first poll after it starts
         * the manifestation. */
        if (!PollWhile(dev, length == 0 ? DFU_STATE_MANIFEST_SYNC : DFU_STATE_DNBUSY,
                       length == 0 ? DFU_STATE_MANIFEST_SYNC : DFU_STATE_DNBUSY, status)) {
            result = EXIT_DEVICE_FAILED;
            break;
        }
        if (length == 0)
            break;
        sent += length;
        block++;
    }
    free(input);
    if (result == 0)
        printf("downloaded %lu bytes in %u blocks\n", (unsigned long)size, block);
    return result;
}

/* Waits out the manifestation that STATUS reports, resetting a device that is not
 * manifestation tolerant. */
static int Manifest(DFU_DEVICE* dev, DFU_STATUS_WIRE* status)
{
    if (status->bState == DFU_STATE_MANIFEST) {
        Sleep(PollTimeout(status));
        if (!(dev->Functional.bmAttributes & DFU_ATTR_MANIFESTATION_TOLERANT)) {
            /* A device that is not manifestation tolerant answers nothing once it has programmed
             * itself: it waits for a reset, which starts the new firmware. */
            printf("the device manifested the firmware; resetting it\n");
            if (!Control(dev->Handle, IOCTL_RESET_PORT, NULL, 0, NULL, 0, NULL)) {
                ReportError("IOCTL_RESET_PORT");
                return EXIT_DEVICE_FAILED;
            }
            if (Reopen(dev, DFU_PROTOCOL_RUNTIME) != 0)
                return EXIT_NO_DEVICE;
            printf("the device runs its new firmware\n");
            return 0;
        }
        if (!PollWhile(dev, DFU_STATE_MANIFEST, DFU_STATE_MANIFEST_SYNC, status))
            return EXIT_DEVICE_FAILED;
    }
    printf("the device manifested the firmware and is in %s\n", StateName(status->bState));
    return 0;
}

/* Downloads the image and waits for the manifestation. */
static int Download(DFU_DEVICE* dev, const UCHAR* image, DWORD size)
{
    DFU_STATUS_WIRE status;
    int result = SendBlocks(dev, image, size, &status);
    return result != 0 ? result : Manifest(dev, &status);
}

/* ------------------------------------------------------------------ the file */

/* The DFU suffix's CRC: reflected CRC-32 of everything before the CRC, no final inversion. */
static DWORD SuffixCrc(const UCHAR* data, DWORD length)
{
    DWORD crc = 0xFFFFFFFF;
    DWORD i;
    int bit;
    for (i = 0; i < length; i++) {
        crc ^= data[i];
        for (bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320 : 0);
    }
    return crc;
}

/* Reads FILE; *size is the length of the image without its DFU suffix. */
static UCHAR* ReadImage(const char* name, DWORD* size)
{
    FILE* f = fopen(name, "rb");
    UCHAR* data;
    long length;
    const DFU_FILE_SUFFIX_WIRE* suffix;

    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (length = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fprintf(stderr, "dfuflash: cannot read %s\n", name);
        if (f != NULL)
            fclose(f);
        return NULL;
    }
    data = (UCHAR*)malloc(length > 0 ? (size_t)length : 1);
    if (data == NULL || fread(data, 1, (size_t)length, f) != (size_t)length) {
        fprintf(stderr, "dfuflash: cannot read %s\n", name);
        fclose(f);
        free(data);
        return NULL;
    }
    fclose(f);
    *size = (DWORD)length;
    suffix = (const DFU_FILE_SUFFIX_WIRE*)(data + length - DFU_SUFFIX_LENGTH);
    if (length >= DFU_SUFFIX_LENGTH && memcmp(suffix->ucDfuSignature, "UFD", 3) == 0) {
        DWORD crc = suffix->dwCRC[0] | suffix->dwCRC[1] << 8 | suffix->dwCRC[2] << 16 | (DWORD)suffix->dwCRC[3] << 24;
        if (suffix->bLength < DFU_SUFFIX_LENGTH || suffix->bLength > length ||
            crc != SuffixCrc(data, (DWORD)length - sizeof suffix->dwCRC)) {
            fprintf(stderr, "dfuflash: %s has a damaged DFU suffix\n", name);
            free(data);
            return NULL;
        }
        *size -= suffix->bLength;
    }
    return data;
}

int main(int argc, char** argv)
{
    DFU_DEVICE dev;
    UCHAR* image;
    DWORD size;
    int result;

    /* Messages and errors in the order they happen, whatever stdout is. */
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc != 2) {
        fprintf(stderr, "usage: dfuflash FILE\n");
        return EXIT_USAGE;
    }
    image = ReadImage(argv[1], &size);
    if (image == NULL)
        return EXIT_USAGE;
    dev.Handle = INVALID_HANDLE_VALUE;
    result = OpenDevice(&dev);
    if (result == 0 && dev.Protocol != DFU_PROTOCOL_DFU_MODE)
        result = EnterDfuMode(&dev);
    if (result == 0)
        result = Download(&dev, image, size);
    CloseDevice(&dev);
    free(image);
    return result;
}
