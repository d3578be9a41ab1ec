/*
 * dfuhost.cpp - the driver's control codes as the loader uses them: opening a device, reading its
 * descriptors, and the DFU class requests, one control code each.
 */
#include "dfuhost.h"

#include <usb100.h>

#include <stdio.h>
#include <string.h>

#include "dfunames.h"
#include "files.h"

namespace dfuload {

namespace {

/* USB standard descriptors (the platform's usb100.h): types, lengths and the offsets the loader
 * reads. */
constexpr uint8_t UsbDeviceDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
constexpr uint8_t UsbStringDescriptorType = USB_STRING_DESCRIPTOR_TYPE;
constexpr uint8_t UsbInterfaceDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
// These sizes are also checked against what the driver returns: a device descriptor of 18 bytes,
// and configuration headers and interface descriptors of 9 bytes.
constexpr DWORD UsbDeviceDescriptorLength = sizeof(USB_DEVICE_DESCRIPTOR);
constexpr DWORD UsbConfigurationHeaderLength = sizeof(USB_CONFIGURATION_DESCRIPTOR);
constexpr DWORD UsbInterfaceDescriptorLength = sizeof(USB_INTERFACE_DESCRIPTOR);
constexpr DWORD UsbMaxStringDescriptorLength = 255;     /* bLength is one byte */
constexpr uint16_t UsbLanguageEnglishUS = 0x0409;       /* when the device lists no language */

// Byte offsets into the raw descriptor. Two-byte fields are read with Get16, which needs neither
// alignment nor a particular host byte order.
enum DeviceDescriptorOffset {
    DevBcdUsb = 2, DevIdVendor = 8, DevIdProduct = 10, DevBcdDevice = 12,
    DevIManufacturer = 14, DevIProduct = 15, DevISerialNumber = 16,
};
// Offsets from the start of one interface descriptor, not from the start of the configuration that
// contains it.
enum InterfaceDescriptorOffset {
    IfNumber = 2, IfAlternateSetting = 3, IfClass = 5, IfSubClass = 6, IfProtocol = 7, IfIString = 8,
};
constexpr size_t ConfigTotalLengthOffset = 2;

/* Polls of a device that keeps answering a busy state before the loader gives up on it. */
constexpr unsigned MaxSettlePolls = 1000;

/* Tenths of a second to milliseconds. */
constexpr DWORD MsPerTenth = 100;

uint16_t Get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

/* The outcome of one DeviceIoControl. */
struct IoResult {
    // Starts as a failure; Control sets it from the driver's answer.
    bool ok = false;
    DWORD error = 0;            /* GetLastError after a failure */
    DWORD returned = 0;         /* bytes copied to the output buffer */
    // Kept for Reason, which recognises a time-out only by how long the request took.
    DWORD elapsedMs = 0;
};

// Blocks until the driver completes the request, as no OVERLAPPED is passed. It builds no message
// itself: callers check ok, then the returned length, and hand failures to Fail.
IoResult Control(HANDLE handle, DWORD code, const void* input, DWORD inputLength, void* output,
                 DWORD outputLength)
{
    IoResult r;
    DWORD start = GetTickCount();
    r.ok = DeviceIoControl(handle, code, const_cast<void*>(input), inputLength, output,
                           outputLength, &r.returned, NULL) != FALSE;
    // Read before any other call can overwrite the thread's last error.
    r.error = r.ok ? 0 : GetLastError();
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x00000010
    // gives 32 ms.
    r.elapsedMs = GetTickCount() - start;
    if (!r.ok)
        r.returned = 0;
    return r;
}

/* The driver fails a request with the same status whether the device stalled it or the bus
 * failed it: until the device's own status says which, the message says both. */
const char BusFailureText[] = "it failed on the bus (Win32 error 31, ERROR_GEN_FAILURE: the device stalled it, "
                              "or the bus or the driver failed it)";
// This text and the next one take the place of BusFailureText in a finished message, once
// ExplainAndRecover has the device's own status.
const char StallText[] = "the device refused it (it stalled the request)";
const char NoStallText[] = "the bus or the driver failed it (Win32 error 31, ERROR_GEN_FAILURE; the device did "
                           "not stall it)";

/* Why a control code failed, as a person would want to hear it. */
std::string Reason(const IoResult& r, const DfuTarget& target)
{
    char text[160];
    switch (r.error) {
    case ERROR_DEVICE_NOT_CONNECTED:
        return "the device is not connected (it left the bus)";
    case ERROR_ACCESS_DENIED:
        return "the device is being removed";
    case ERROR_GEN_FAILURE:
        /* The driver fails a request that outlived its time-out with the same status as one the
         * device refused; only the time it took tells them apart.  The driver waits one tenth
         * longer than the time-out. */
        if (r.elapsedMs >= target.timeoutTenths * MsPerTenth) {
            // With a time-out of 50 tenths, a failure after 5000 ms or more counts as a time-out
            // and is reported as 5.1 s, the time the driver really waits. A faster failure gets
            // the text that names both causes.
            unsigned waited = target.timeoutTenths + 1;
            snprintf(text, sizeof text,
                     "the device did not answer within %u.%u s (the request time-out); the "
                     "driver cancelled the request", waited / 10, waited % 10);
            return text;
        }
        return BusFailureText;
    default:
        snprintf(text, sizeof text, "the driver failed it (Win32 error %lu)", (unsigned long)r.error);
        return text;
    }
}

bool Fail(Failure* failure, const char* request, const IoResult& r, const DfuTarget& target,
          const std::string& detail = std::string())
{
    // A refused access counts as a lost device too, in line with the text Reason gives for it. The
    // exit code then also tells ExplainAndRecover not to send anything more.
    bool gone = r.error == ERROR_DEVICE_NOT_CONNECTED || r.error == ERROR_ACCESS_DENIED;
    // -1 marks that the device has not yet given its own account; ExplainAndRecover fills both in
    // from DFU_GETSTATUS.
    failure->dfuStatus = failure->dfuState = -1;
    return failure->Set(gone ? ExitNoDevice : ExitDeviceFailed,
                        std::string(request) + detail + " failed: " + Reason(r, target));
}

/* Input of the DFU codes: the configuration descriptor, after the block number for DNLOAD and
 * UPLOAD. */
std::vector<uint8_t> DfuInput(const DfuTarget& target, bool withBlock, uint16_t block,
                              const uint8_t* data = nullptr, unsigned length = 0)
{
    // The order is block number, configuration descriptor, data. The descriptor must have been
    // read before, so this works only after ReadConfiguration has filled target.configuration.
    std::vector<uint8_t> input;
    input.reserve((withBlock ? DFU_BLOCK_NUMBER_SIZE : 0) + target.configuration.size() + length);
    if (withBlock) {
        // Low byte first: block 0x0102 goes out as 02 01.
        input.push_back((uint8_t)block);
        input.push_back((uint8_t)(block >> 8));
    }
    input.insert(input.end(), target.configuration.begin(), target.configuration.end());
    // A length of 0 may come with a null data pointer, which is then not touched.
    if (length)
        input.insert(input.end(), data, data + length);
    return input;
}

/* A DFU code without data in either direction. */
bool SimpleDfuCode(DfuTarget& target, DWORD code, const char* request, Failure* failure)
{
    std::vector<uint8_t> input = DfuInput(target, false, 0);
    IoResult r = Control(target.handle, code, input.data(), (DWORD)input.size(), NULL, 0);
    return r.ok || Fail(failure, request, r, target);
}

/* UTF-16LE of a string descriptor to UTF-8. */
std::string Utf8FromUtf16(const uint8_t* bytes, size_t length)
{
    std::basic_string<WCHAR> text;
    // Takes two bytes at a time; an odd byte at the end is dropped, so 5 bytes give 2 characters.
    for (size_t i = 0; i + 1 < length; i += 2)
        text += (WCHAR)Get16(bytes + i);
    return Utf8FromWide(text.data(), text.size());
}

// Delivers the descriptor's contents without its two header bytes. The result is false on any
// failure and carries no message, because ReadStrings can do without a string.
bool ReadStringDescriptor(DfuTarget& target, uint8_t index, uint16_t language,
                          std::vector<uint8_t>* bytes)
{
    DFU_DESCRIPTOR_REQUEST request = {};
    request.DescriptorType = UsbStringDescriptorType;
    request.Length = UsbMaxStringDescriptorLength;
    request.Index = index;
    request.LanguageId = language;
    uint8_t buffer[UsbMaxStringDescriptorLength];
    IoResult r = Control(target.handle, IOCTL_GET_SPECIFIED_DESCRIPTOR, &request, sizeof request,
                         buffer, sizeof buffer);
    // Both header bytes must have arrived before the type and length in them can be used.
    if (!r.ok || r.returned < 2 || buffer[1] != UsbStringDescriptorType)
        return false;
    // The smaller of the descriptor's own length and the bytes that arrived: with 10 in both, 8
    // bytes are left, or 4 characters. This keeps the copy inside what was filled in.
    DWORD length = buffer[0] < r.returned ? buffer[0] : r.returned;
    // A length byte of 0 or 1 gives an empty string rather than a range that ends before it
    // starts.
    bytes->assign(buffer + 2, buffer + (length >= 2 ? length : 2));
    return true;
}

/* The strings are for people; a device without them, or that fails them, is still usable. */
void ReadStrings(DfuTarget& target)
{
    std::vector<uint8_t> languages;
    uint16_t language = UsbLanguageEnglishUS;
    // Index 0 holds the list of language codes, not a text. The first one listed is used for all
    // the strings below.
    if (ReadStringDescriptor(target, 0, 0, &languages) && languages.size() >= 2)
        language = Get16(languages.data());
    struct {
        uint8_t index;
        std::string* text;
    } strings[] = {
        { target.iManufacturer, &target.manufacturer },
        { target.iProduct, &target.product },
        { target.iSerialNumber, &target.serial },
        { target.iInterface, &target.interfaceName },
    };
    for (auto& s : strings) {
        std::vector<uint8_t> bytes;
        // Index 0 in a descriptor means the device has no such string; asking for it would return
        // the language list instead. A string that cannot be read leaves its field as it was.
        if (s.index && ReadStringDescriptor(target, s.index, language, &bytes))
            *s.text = Utf8FromUtf16(bytes.data(), bytes.size());
    }
}

bool ReadDeviceDescriptor(DfuTarget& target, Failure* failure)
{
    uint8_t d[UsbDeviceDescriptorLength];
    IoResult r = Control(target.handle, IOCTL_GET_DEVICE_DESCRIPTOR, NULL, 0, d, sizeof d);
    if (!r.ok)
        return Fail(failure, "IOCTL_GET_DEVICE_DESCRIPTOR", r, target);
    /* The driver completes a failed query with success and no bytes. */
    if (r.returned != sizeof d || d[1] != UsbDeviceDescriptorType)
        return failure->Set(ExitDeviceFailed, "the device did not deliver its device descriptor (" +
                                                  std::to_string(r.returned) + " bytes)");
    // Reached only with a complete descriptor of the right type, so every offset below lies within
    // the bytes received.
    target.bcdUSB = Get16(d + DevBcdUsb);
    target.idVendor = Get16(d + DevIdVendor);
    target.idProduct = Get16(d + DevIdProduct);
    target.bcdDevice = Get16(d + DevBcdDevice);
    target.iManufacturer = d[DevIManufacturer];
    target.iProduct = d[DevIProduct];
    target.iSerialNumber = d[DevISerialNumber];
    return true;
}

/* The header first, for wTotalLength; then the whole descriptor. */
bool ReadConfiguration(DfuTarget& target, Failure* failure)
{
    uint8_t header[UsbConfigurationHeaderLength];
    IoResult r = Control(target.handle, IOCTL_GET_CONFIGURATION_DESCRIPTORS, NULL, 0, header,
                         sizeof header);
    if (!r.ok)
        return Fail(failure, "IOCTL_GET_CONFIGURATION_DESCRIPTORS", r, target);
    // As with the device descriptor, success alone proves nothing; the byte count shows whether
    // the header arrived.
    if (r.returned != sizeof header)
        return failure->Set(ExitDeviceFailed, "the device did not deliver its configuration descriptor");
    uint16_t total = Get16(header + ConfigTotalLengthOffset);
    // A total below 9 could not even hold the header, and the request below would ask for too
    // little.
    if (total < UsbConfigurationHeaderLength)
        return failure->Set(ExitDeviceFailed, "the device's configuration descriptor is " +
                                                  std::to_string(total) + " bytes long, less than its header");
    // The buffer has exactly the announced size, at most 65535 bytes. It stays in the target,
    // because the DFU requests pass it back to the driver.
    target.configuration.assign(total, 0);
    r = Control(target.handle, IOCTL_GET_CONFIGURATION_DESCRIPTORS, NULL, 0,
                target.configuration.data(), total);
    if (!r.ok)
        return Fail(failure, "IOCTL_GET_CONFIGURATION_DESCRIPTORS", r, target);
    // A partial answer would leave zeros at the end of the buffer, which would then go to the
    // driver as part of the descriptor.
    if (r.returned != total)
        return failure->Set(ExitDeviceFailed, "the device delivered " + std::to_string(r.returned) +
                                                  " of the " + std::to_string(total) +
                                                  " bytes of its configuration descriptor");
    return true;
}

/* The DFU interface as the driver finds it: the first interface descriptor of class 0xFE,
 * subclass 1, in descriptor order. */
bool FindDfuInterface(DfuTarget& target, Failure* failure)
{
    const std::vector<uint8_t>& c = target.configuration;
    // Steps from descriptor to descriptor by their length byte: from the 9-byte header at 0 to the
    // one at 9, and so on. A length below 2 ends the walk, since a length of 0 would never move
    // on.
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        // Other descriptor types are stepped over, as are interface descriptors too short, or too
        // near the end, to read all the fields below. The continue still advances by the length
        // byte.
        if (c[at + 1] != UsbInterfaceDescriptorType || c[at] < UsbInterfaceDescriptorLength ||
            at + UsbInterfaceDescriptorLength > c.size())
            continue;
        const uint8_t* d = &c[at];
        if (d[IfClass] == DFU_INTERFACE_CLASS && d[IfSubClass] == DFU_INTERFACE_SUBCLASS) {
            // The first match wins. If the device has several alternate settings for DFU, the one
            // listed first is recorded.
            target.interfaceNumber = d[IfNumber];
            target.alternateSetting = d[IfAlternateSetting];
            target.interfaceProtocol = d[IfProtocol];
            target.iInterface = d[IfIString];
            return true;
        }
    }
    return failure->Set(ExitDeviceFailed, "the device's configuration has no DFU interface");
}

bool ReadFunctionalDescriptor(DfuTarget& target, Failure* failure)
{
    DFU_FUNCTIONAL_DESCRIPTOR f = {};
    // The driver gets the whole configuration descriptor as input, so ReadConfiguration must have
    // succeeded first.
    IoResult r = Control(target.handle, IOCTL_GETFUNCTIONNALDESCRIPTOR, target.configuration.data(),
                         (DWORD)target.configuration.size(), &f, sizeof f);
    if (!r.ok)
        return Fail(failure, "IOCTL_GETFUNCTIONNALDESCRIPTOR", r, target);
    if (r.returned != sizeof f)
        return failure->Set(ExitDeviceFailed, "the driver returned " + std::to_string(r.returned) +
                                                  " bytes of the DFU functional descriptor");
    // Copied only when complete; a short answer leaves the target's copy unchanged.
    target.functional = f;
    return true;
}

} // namespace

std::string DescribeStatus(const DfuStatusReport& report)
{
    std::string text = "status " + DfuStatusName(report.status);
    // The meaning is added only for an error; a status of OK is given by name alone.
    if (report.status != DFU_STATUS_OK)
        text += std::string(" (") + DfuStatusMeaning(report.status) + ")";
    return text + ", state " + DfuStateName(report.state);
}

unsigned DfuTarget::DeviceTransferSize() const
{
    // The smaller of the size the device states and DFU_MAX_BLOCK, so a block never exceeds what
    // the loader handles, even if the device would take more.
    return functional.wTransferSize < DFU_MAX_BLOCK ? functional.wTransferSize : DFU_MAX_BLOCK;
}

std::string DfuTarget::Label() const
{
    char text[32];
    snprintf(text, sizeof text, "%04X:%04X", idVendor, idProduct);
    std::string label = text;
    // The serial number appears only if ReadStrings got one, so two devices of the same type
    // without serials have the same label.
    if (!serial.empty())
        label += " serial " + serial;
    return label;
}

bool OpenTarget(const std::string& path, DfuTarget* target, Failure* failure)
{
    // Everything is gathered in a local target and copied out only at the end; on failure the
    // caller's target is not changed.
    DfuTarget t;
    t.path = path;
    t.handle = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (t.handle == INVALID_HANDLE_VALUE)
        return failure->Set(ExitNoDevice, "cannot open " + path + " (Win32 error " +
                                              std::to_string((unsigned long)GetLastError()) + ")");
    // The order is fixed: the interface search and the functional descriptor both need the
    // configuration. The first failure stops the chain and leaves its message in failure.
    bool ok = ReadDeviceDescriptor(t, failure) && ReadConfiguration(t, failure) &&
              FindDfuInterface(t, failure) && ReadFunctionalDescriptor(t, failure);
    if (!ok) {
        // The handle is already open at this point and would otherwise leak.
        CloseTarget(&t);
        return false;
    }
    // Done after the required steps, because its failures do not count. The open handle then goes
    // to the caller's target, to be closed with CloseTarget.
    ReadStrings(t);
    *target = t;
    return true;
}

void CloseTarget(DfuTarget* target)
{
    if (target->handle != INVALID_HANDLE_VALUE)
        CloseHandle(target->handle);
    // Marks the target as closed, so that a second call does nothing and does not close a handle
    // Windows may have given out again.
    target->handle = INVALID_HANDLE_VALUE;
}

bool StillConnected(const DfuTarget& target)
{
    /* IOCTL_ABORT_COM sends nothing to the device and touches no state a later request sees
     * (each request clears the abort as it starts).  The driver completes it with success on any
     * device it serves, so a failure means the device is gone: refused as not connected or being
     * removed, or, once its device object is deleted, not reaching the driver at all. */
    IoResult r = Control(target.handle, IOCTL_ABORT_COM, NULL, 0, NULL, 0);
    return r.ok;
}

bool GetStatus(DfuTarget& target, DfuStatusReport* report, Failure* failure)
{
    std::vector<uint8_t> input = DfuInput(target, false, 0);
    // The answer goes into a local structure first, so the caller's report changes only when all 6
    // bytes have arrived.
    DFU_STATUS_WIRE wire = {};
    IoResult r = Control(target.handle, IOCTL_DFU_GETSTATUS, input.data(), (DWORD)input.size(),
                         &wire, sizeof wire);
    if (!r.ok)
        return Fail(failure, "DFU_GETSTATUS", r, target);
    if (r.returned != sizeof wire)
        return failure->Set(ExitDeviceFailed, "DFU_GETSTATUS returned " + std::to_string(r.returned) +
                                                  " bytes instead of 6");
    report->status = wire.bStatus;
    // A 24-bit number, low byte first: E8 03 00 is 0x0003E8, or 1000 ms.
    report->pollTimeoutMs = wire.bwPollTimeout[0] | (wire.bwPollTimeout[1] << 8) |
                            ((uint32_t)wire.bwPollTimeout[2] << 16);
    report->state = wire.bState;
    report->iString = wire.iString;
    return true;
}

// Reads the state byte straight into the caller's variable. Unlike GetStatus it brings no status
// and no poll time, so it cannot say why a device is in its error state.
bool GetState(DfuTarget& target, uint8_t* state, Failure* failure)
{
    std::vector<uint8_t> input = DfuInput(target, false, 0);
    IoResult r = Control(target.handle, IOCTL_DFU_GETSTATE, input.data(), (DWORD)input.size(),
                         state, DFU_GETSTATE_LENGTH);
    if (!r.ok)
        return Fail(failure, "DFU_GETSTATE", r, target);
    if (r.returned != DFU_GETSTATE_LENGTH)
        return failure->Set(ExitDeviceFailed, "DFU_GETSTATE returned no state");
    return true;
}

// ExplainAndRecover uses this for a device in the error state, and DFU_ABORT for one stopped in
// the middle of a transfer.
bool ClearStatus(DfuTarget& target, Failure* failure)
{
    return SimpleDfuCode(target, IOCTL_DFU_CLRSTATUS, "DFU_CLRSTATUS", failure);
}

bool AbortRequest(DfuTarget& target, Failure* failure)
{
    return SimpleDfuCode(target, IOCTL_DFU_ABORT, "DFU_ABORT", failure);
}

bool DetachRequest(DfuTarget& target, Failure* failure)
{
    // Success means only that the request was completed; the device's new state is not checked
    // here.
    return SimpleDfuCode(target, IOCTL_DFU_DETACH, "DFU_DETACH", failure);
}

// A length of 0 is allowed: the request then carries only the block number and the configuration.
// In DFU such an empty block ends the download.
bool DownloadBlock(DfuTarget& target, uint16_t block, const uint8_t* data, unsigned length,
                   Failure* failure)
{
    std::vector<uint8_t> input = DfuInput(target, true, block, data, length);
    /* The count of bytes the device took comes back only as far as an output buffer reaches. */
    std::vector<uint8_t> output(length);
    IoResult r = Control(target.handle, IOCTL_DFU_DNLOAD, input.data(), (DWORD)input.size(),
                         length ? output.data() : NULL, length);
    std::string which = " of block " + std::to_string(block);
    if (!r.ok)
        return Fail(failure, "DFU_DNLOAD", r, target, which);
    // A count lower than the length fails the block even though the driver reported success: 1000
    // of 1024 bytes would leave a gap in the firmware.
    if (r.returned != length)
        return failure->Set(ExitDeviceFailed, "DFU_DNLOAD" + which + ": the device took " +
                                                  std::to_string(r.returned) + " of " +
                                                  std::to_string(length) + " bytes");
    return true;
}

// buffer must have room for DFU_MAX_BLOCK bytes whatever the device's own transfer size, as that
// is the length given to the driver. A short or empty block is no error here; the caller judges it
// by received, which is set only on success.
bool UploadBlock(DfuTarget& target, uint16_t block, uint8_t* buffer, unsigned* received,
                 Failure* failure)
{
    std::vector<uint8_t> input = DfuInput(target, true, block);
    IoResult r = Control(target.handle, IOCTL_DFU_UPLOAD, input.data(), (DWORD)input.size(),
                         buffer, DFU_MAX_BLOCK);
    if (!r.ok)
        return Fail(failure, "DFU_UPLOAD", r, target, " of block " + std::to_string(block));
    *received = r.returned;
    return true;
}

bool SetRequestTimeout(DfuTarget& target, unsigned tenths, Failure* failure)
{
    // The driver takes the time-out as a single byte, so the largest value it can carry is 255
    // tenths, or 25.5 s.
    uint8_t value = (uint8_t)tenths;
    IoResult r = Control(target.handle, IOCTL_SET_READ_TIMEOUT, &value, sizeof value, NULL, 0);
    if (!r.ok)
        return Fail(failure, "IOCTL_SET_READ_TIMEOUT", r, target);
    // Updated only once the driver has accepted the value, because Reason compares the time a
    // request took with it.
    target.timeoutTenths = tenths;
    return true;
}

bool CyclePort(DfuTarget& target, Failure* failure)
{
    IoResult r = Control(target.handle, IOCTL_RESET_PORT, NULL, 0, NULL, 0);
    return r.ok || Fail(failure, "IOCTL_RESET_PORT", r, target);
}

// Waits the time the device asked for before it may be polled again. A time equal to the limit is
// still waited; a longer one fails at once, without sleeping.
bool WaitPollTimeout(const DfuTarget& target, const DfuStatusReport& report, Failure* failure)
{
    if (report.pollTimeoutMs > target.pollLimitMs) {
        // Recording the busy state here, instead of -1, lets ExplainAndRecover see that the device
        // must not be asked yet.
        failure->dfuStatus = report.status;
        failure->dfuState = report.state;
        return failure->Set(ExitDeviceFailed, "the device asks for a bwPollTimeout of " +
                                                  std::to_string(report.pollTimeoutMs) + " ms in " +
                                                  DfuStateName(report.state) + " before the next DFU_GETSTATUS, more "
                                                  "than the " + std::to_string(target.pollLimitMs / 1000) +
                                                  " s the loader waits for one (--poll-limit SECONDS raises it)");
    }
    Sleep(report.pollTimeoutMs);
    return true;
}

// Polls until the device leaves its two busy states, and leaves its latest answer in report. If
// report shows another state at the start, it returns true without sending anything.
bool SettleStatus(DfuTarget& target, DfuStatusReport* report, Failure* failure)
{
    for (unsigned polls = 0; report->state == DFU_STATE_DNBUSY || report->state == DFU_STATE_MANIFEST; polls++) {
        // The device is polled at most 1000 times; the limit catches one that keeps giving short
        // poll times and never finishes.
        if (polls == MaxSettlePolls)
            return failure->Set(ExitDeviceFailed, "the device stays in " + DfuStateName(report->state));
        // The wait comes before the request, since the poll time in the last report applies to the
        // next DFU_GETSTATUS.
        if (!WaitPollTimeout(target, *report, failure) || !GetStatus(target, report, failure))
            return false;
    }
    return true;
}

// Runs after a failed request: completes the message with the device's own account, then tries to
// bring the device back to a usable state. The exit code stays that of the first failure, however
// the recovery goes.
void ExplainAndRecover(DfuTarget& target, Failure* failure)
{
    if (failure->exitCode == ExitNoDevice)
        return;
    /* A device that is busy for longer than the loader waits may not be asked before then. */
    if (failure->dfuState == DFU_STATE_DNBUSY || failure->dfuState == DFU_STATE_MANIFEST) {
        // The state is one that WaitPollTimeout recorded. Nothing is sent, so the device can
        // finish its work by itself.
        failure->message += "; the device is left in " + DfuStateName((uint8_t)failure->dfuState);
        return;
    }
    DfuStatusReport report;
    // Takes the errors of the recovery's own requests, so that they do not overwrite the failure
    // being explained.
    Failure ignored;
    if (!GetStatus(target, &report, &ignored)) {
        failure->message += "; the device does not answer DFU_GETSTATUS either";
        return;
    }
    /* The first answer is the device's own account of the failure, unless the failure was
     * already the device's answer. */
    if (failure->dfuState < 0) {
        // The general text is found by its exact wording, so Reason must use the same constant.
        // Other reasons, such as a time-out, do not contain it and stay as they are.
        size_t at = failure->message.find(BusFailureText);
        if (at != std::string::npos)
            failure->message.replace(at, sizeof BusFailureText - 1,
                                     report.status == DFU_STATUS_ERR_STALLEDPKT ? StallText : NoStallText);
        failure->dfuStatus = report.status;
        failure->dfuState = report.state;
        failure->message += "; the device reports " + DescribeStatus(report);
    }
    // A busy device is waited for first, because the remedy below depends on the state it ends up
    // in.
    if (!SettleStatus(target, &report, &ignored)) {
        failure->message += "; " + ignored.message;
        return;
    }

    const char* remedy = nullptr;
    bool done = false;
    switch (report.state) {
    // The error state is left through DFU_CLRSTATUS; the states below are part of a transfer and
    // are ended with DFU_ABORT.
    case DFU_STATE_ERROR:
        remedy = "DFU_CLRSTATUS";
        done = ClearStatus(target, &ignored);
        break;
    case DFU_STATE_DNLOAD_SYNC:
    case DFU_STATE_DNLOAD_IDLE:
    case DFU_STATE_MANIFEST_SYNC:
    case DFU_STATE_UPLOAD_IDLE:
        remedy = "DFU_ABORT";
        done = AbortRequest(target, &ignored);
        break;
    default:
        // In any other state no remedy is tried, and the message ends with what was added so far.
        return;
    }
    DfuStatusReport after;
    // The remedy's own success is not enough: the device is asked again, and the message gives the
    // state it then reports. If the remedy failed, this request is not sent.
    if (done && GetStatus(target, &after, &ignored))
        failure->message += "; " + std::string(remedy) + " returned it to " + DfuStateName(after.state);
    else
        failure->message += "; " + std::string(remedy) + " did not recover it";
}

} // namespace dfuload
