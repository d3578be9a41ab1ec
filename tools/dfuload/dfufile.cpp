/*
 * dfufile.cpp - firmware files and the DFU 1.1 file suffix.
 */
#include "dfufile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "dfuproto.h"
#include "files.h"

namespace dfuload {

namespace {

constexpr uint32_t CrcPolynomial = 0xEDB88320u;     /* reflected form of 0x04C11DB7 */
// The CRC covers every byte before itself, so this offset is also the number of suffix bytes that
// go into it.
constexpr size_t SuffixCrcOffset = offsetof(DFU_FILE_SUFFIX_WIRE, dwCRC);
constexpr size_t SuffixSignatureOffset = offsetof(DFU_FILE_SUFFIX_WIRE, ucDfuSignature);
const uint8_t Signature[3] = { 'U', 'F', 'D' };

uint16_t Get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

std::string Hex(uint32_t value, int digits)
{
    char text[16];
    snprintf(text, sizeof text, "0x%0*X", digits, (unsigned)value);
    return text;
}

} // namespace

// Works bit by bit from the low end, without a table. One byte 0xFF with the initial value
// 0xFFFFFFFF gives 0xFFFFFF00 after the XOR; its eight low bits are 0, so eight plain shifts leave
// 0x00FFFFFF. A length of 0 returns crc unchanged.
uint32_t DfuCrc32(const uint8_t* data, size_t length, uint32_t crc)
{
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ ((crc & 1) ? CrcPolynomial : 0);
    }
    return crc;
}

SuffixInspection InspectSuffix(const std::vector<uint8_t>& file)
{
    SuffixInspection result;
    // A file shorter than a suffix cannot carry one; the verdict stays Absent, and LoadFirmware
    // takes the file as a raw image.
    if (file.size() < DFU_SUFFIX_LENGTH)
        return result;
    const uint8_t* s = file.data() + file.size() - DFU_SUFFIX_LENGTH;
    const bool signed_ = memcmp(s + SuffixSignatureOffset, Signature, sizeof Signature) == 0;
    // Length and version together count as a suffix's shape, so that a file whose signature bytes
    // were damaged is still reported instead of being sent with its suffix as firmware.
    const bool shaped = s[offsetof(DFU_FILE_SUFFIX_WIRE, bLength)] == DFU_SUFFIX_LENGTH &&
                        Get16(s + offsetof(DFU_FILE_SUFFIX_WIRE, bcdDFU)) == DfuSuffixVersion;
    if (!signed_ && !shaped)
        return result;

    DfuSuffix& f = result.suffix;
    f.bcdDevice = Get16(s + offsetof(DFU_FILE_SUFFIX_WIRE, bcdDevice));
    f.idProduct = Get16(s + offsetof(DFU_FILE_SUFFIX_WIRE, idProduct));
    f.idVendor = Get16(s + offsetof(DFU_FILE_SUFFIX_WIRE, idVendor));
    f.bcdDFU = Get16(s + offsetof(DFU_FILE_SUFFIX_WIRE, bcdDFU));
    f.bLength = s[offsetof(DFU_FILE_SUFFIX_WIRE, bLength)];
    f.dwCRC = Get32(s + SuffixCrcOffset);
    // The sum ends just before dwCRC: for a file of 1024 bytes it covers 1024 - 16 + 12 = 1020
    // bytes.
    result.computedCrc = DfuCrc32(file.data(), file.size() - DFU_SUFFIX_LENGTH + SuffixCrcOffset);

    // The first failed check names the verdict, so the order matters: the CRC comes last, because
    // a mismatch says little when the signature, length or version is already wrong.
    if (!signed_)
        result.verdict = SuffixVerdict::BadSignature;
    else if (f.bLength != DFU_SUFFIX_LENGTH)
        result.verdict = SuffixVerdict::BadLength;
    else if (f.bcdDFU != DfuSuffixVersion)
        result.verdict = SuffixVerdict::BadVersion;
    else if (f.dwCRC != result.computedCrc)
        result.verdict = SuffixVerdict::BadCrc;
    else
        result.verdict = SuffixVerdict::Valid;
    return result;
}

// An empty result means there is nothing to refuse; LoadFirmware relies on that and tests only the
// text, not the verdict.
std::string SuffixProblem(const SuffixInspection& inspection)
{
    const DfuSuffix& f = inspection.suffix;
    switch (inspection.verdict) {
    case SuffixVerdict::BadSignature:
        return "bad DFU suffix: its last 16 bytes have a suffix's length and version, but the "
               "signature is not 'UFD' (damaged)";
    case SuffixVerdict::BadLength:
        /* A suffix of another length would move every field: nothing else in it can be read. */
        return "bad DFU suffix: its length byte says " + std::to_string(f.bLength) +
               ", a DFU 1.1 suffix is 16 bytes";
    case SuffixVerdict::BadVersion:
        return "bad DFU suffix: version " + Hex(f.bcdDFU, 4) + " is not the DFU 1.1 suffix (" +
               Hex(DfuSuffixVersion, 4) + ")";
    case SuffixVerdict::BadCrc:
        return "bad DFU suffix: CRC mismatch: the suffix says " + Hex(f.dwCRC, 8) +
               ", the file's contents give " + Hex(inspection.computedCrc, 8) +
               " (damaged or edited after the suffix was added)";
    case SuffixVerdict::Absent:
    case SuffixVerdict::Valid:
        break;
    }
    return std::string();
}

// Returns the payload followed by its suffix, not the suffix alone. A payload of 1000 bytes gives
// a file of 1016, with the CRC taken over the first 1012 bytes and stored behind them.
std::vector<uint8_t> WithSuffix(const std::vector<uint8_t>& payload, uint16_t idVendor,
                                uint16_t idProduct, uint16_t bcdDevice)
{
    std::vector<uint8_t> file(payload);
    file.resize(payload.size() + DFU_SUFFIX_LENGTH);
    // Taken after the resize, which may move the buffer.
    uint8_t* s = file.data() + payload.size();
    Put16(s + offsetof(DFU_FILE_SUFFIX_WIRE, bcdDevice), bcdDevice);
    Put16(s + offsetof(DFU_FILE_SUFFIX_WIRE, idProduct), idProduct);
    Put16(s + offsetof(DFU_FILE_SUFFIX_WIRE, idVendor), idVendor);
    Put16(s + offsetof(DFU_FILE_SUFFIX_WIRE, bcdDFU), DfuSuffixVersion);
    memcpy(s + SuffixSignatureOffset, Signature, sizeof Signature);
    s[offsetof(DFU_FILE_SUFFIX_WIRE, bLength)] = DFU_SUFFIX_LENGTH;
    // Last, because the CRC covers the other suffix fields, which must have their final values by
    // now.
    Put32(s + SuffixCrcOffset, DfuCrc32(file.data(), payload.size() + SuffixCrcOffset));
    return file;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error)
{
    // The caller's buffer is emptied first, so a file that cannot be opened leaves no old contents
    // in it. After a read error it holds what was read until then.
    bytes->clear();
    FILE* f = OpenFile(path, "rb");
    if (!f) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    /* A regular file is read in one go into a buffer of its size; anything else (a pipe) as far
     * as it goes.  A file that grows meanwhile is read on to its end. */
    struct stat info;
    size_t expected = fstat(fileno(f), &info) == 0 && S_ISREG(info.st_mode) ? (size_t)info.st_size : 0;
    bytes->resize(expected + 1);        /* one byte more: the end shows as a short read */
    size_t size = 0;
    for (;;) {
        // A regular file of 100 bytes gets a buffer of 101; fread delivers 100, and the short
        // count ends the loop without a second read. A pipe starts with a buffer of 1 byte, which
        // doubles each time it is filled.
        size += fread(bytes->data() + size, 1, bytes->size() - size, f);
        if (size < bytes->size())
            break;                      /* the end, or an error */
        bytes->resize(bytes->size() * 2);
    }
    bytes->resize(size);
    // A short read looks the same at the end of the file and after an error; only ferror tells
    // them apart. The message is built before fclose, which may change errno.
    bool ok = !ferror(f);
    if (!ok)
        *error = "cannot read " + path + ": " + strerror(errno);
    fclose(f);
    return ok;
}

bool PathExists(const std::string& path)
{
    struct stat info;
    return FileStatus(path, &info);
}

ReplacementFile::~ReplacementFile()
{
    Discard();
}

// Can be called in any state and more than once: Create starts with it, and the destructor and
// failed writes end with it. The file is closed before it is removed, since Windows normally does
// not delete an open file.
void ReplacementFile::Discard()
{
    if (file_)
        fclose(file_);
    file_ = nullptr;
    if (!temporary_.empty())
        RemoveFile(temporary_);
    temporary_.clear();
}

namespace {

#ifndef _WIN32
/* The file a name stands for: a symbolic link is followed to its target (which may not exist
 * yet), so that the link stays and the file it points to is replaced. */
std::string LinkTarget(const std::string& path)
{
    std::string name = path;
    // The limit ends a chain of links that leads back to itself; the name reached by then is
    // returned.
    for (int depth = 0; depth < 40; depth++) {
        struct stat info;
        if (lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return name;
        char text[4096];
        ssize_t length = readlink(name.c_str(), text, sizeof text - 1);
        if (length <= 0)
            return name;
        // readlink does not terminate its text, so the string is built from the returned length.
        std::string link(text, (size_t)length);
        size_t slash = name.find_last_of('/');
        // A relative link counts from the folder the link is in: /opt/fw/current.bin pointing to
        // v2.bin becomes /opt/fw/v2.bin. An absolute one replaces the whole name.
        name = link[0] == '/' || slash == std::string::npos ? link : name.substr(0, slash + 1) + link;
    }
    return name;
}

bool ProcessAlive(unsigned long pid)
{
    // Signal 0 delivers nothing and only checks that the process exists. EPERM means that it does,
    // but belongs to another user.
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}
#else
std::string LinkTarget(const std::string& path) { return path; }

bool ProcessAlive(unsigned long pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
    // A process that may not be opened still exists, so a refused access counts as alive.
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    // A process handle becomes signalled when the process ends; a wait of 0 ms that times out
    // therefore means it is still running.
    bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}
#endif

unsigned long OwnPid() { return (unsigned long)getpid(); }

} // namespace

std::vector<std::string> OrphanedTemporaryFiles(const std::string& target)
{
    std::vector<std::string> orphans;
    // The link is followed as in Create, so the search looks in the folder where the temporary
    // files are made.
    std::string real = LinkTarget(target);
    size_t slash = real.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "" : real.substr(0, slash + 1);
    // For fw/app.bin the folder is fw/ and the prefix .app.bin.tmp, so .app.bin.tmp1234-0 yields
    // process 1234. The name format must stay the same as in Create.
    std::string prefix = "." + (slash == std::string::npos ? real : real.substr(slash + 1)) + ".tmp";
    std::vector<std::string> names = FolderEntries(folder, prefix);
    /* Ours are .NAME.tmpPID-N: a file of a process that no longer runs was left behind. */
    for (const std::string& name : names) {
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char* end = nullptr;
        unsigned long pid = strtoul(name.c_str() + prefix.size(), &end, 10);
        // A name without a number after the prefix parses as 0 and is left alone. So are this
        // process's own files, which may be in use, and files whose process number belongs to a
        // running process, even a later one with the same number.
        if (end && *end == '-' && pid != 0 && pid != OwnPid() && !ProcessAlive(pid))
            orphans.push_back(folder + name);
    }
    return orphans;
}

bool ReplacementFile::Create(const std::string& target, std::string* error)
{
    // Drops whatever an earlier Create on this object left open or unfinished.
    Discard();
    target_ = target;
    const std::string real = LinkTarget(target);
    struct stat existing;
    const bool exists = FileStatus(real, &existing);
    /* A device, a pipe: written as it is (it cannot be replaced, and renaming over /dev/null
     * would replace the device itself). */
    renameTo_ = real;
    if (exists && !S_ISREG(existing.st_mode)) {
        // temporary_ stays empty here, which tells WritePath and Finish that the target itself is
        // written and nothing is to be renamed.
        file_ = OpenFile(real, "wb");
        if (file_)
            return true;
        *error = "cannot write " + target + ": " + strerror(errno);
        return false;
    }
    /* Beside the target, so that the rename stays within one file system. */
    size_t slash = real.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "" : real.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
    for (unsigned attempt = 0;; attempt++) {
        std::string name = folder + "." + base + ".tmp" + std::to_string(OwnPid()) + "-" + std::to_string(attempt);
        int fd = CreateNewFile(name, 0666);
        if (fd >= 0) {
            // Recorded as soon as the file exists, so that the Discard below removes it when no
            // stream can be opened on it.
            temporary_ = name;
#ifndef _WIN32
            /* The file replaced keeps its mode (and its owner, where the user may give it). */
            if (exists) {
                (void)fchmod(fd, existing.st_mode & 07777);
                (void)!fchown(fd, existing.st_uid, existing.st_gid);
            }
#endif
            file_ = fdopen(fd, "wb");
            if (file_)
                return true;
            // A failed fdopen does not take over the descriptor, so it is closed here.
            close(fd);
            break;
        }
        // Only a name already taken leads to the next number; after -0 to -100 the search ends, as
        // it does on any other error.
        if (errno != EEXIST || attempt == 100)
            break;
    }
    *error = "cannot write " + target + ": cannot create a file in its folder: " + strerror(errno);
    Discard();
    return false;
}

const std::string& ReplacementFile::WritePath() const
{
    return temporary_.empty() ? renameTo_ : temporary_;
}

void ReplacementFile::Release()
{
    // Closes the stream but keeps the temporary name, so that another writer can open WritePath.
    // Finish then skips the flush and only renames.
    if (file_)
        fclose(file_);
    file_ = nullptr;
}

bool ReplacementFile::Commit(const std::vector<uint8_t>& bytes, std::string* error)
{
    // An empty vector may have a null data pointer, so fwrite is not called for it and the file
    // comes out empty. Without an open file the write counts as failed.
    bool ok = file_ && (bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size());
    // A failure must not be passed on as 0, which Finish reads as success; EIO stands in when
    // errno is not set.
    return Finish(ok ? 0 : errno ? errno : EIO, error);
}

bool ReplacementFile::Finish(int writeError, std::string* error)
{
    int cause = writeError;
    if (file_) {
        // Buffered bytes may reach the disk only here or in fclose, so a full disk can show up
        // this late. Both are checked before the rename, or a cut-off file would replace the good
        // one.
        if (!cause && (fflush(file_) != 0 || ferror(file_)))
            cause = errno ? errno : EIO;
        if (fclose(file_) != 0 && !cause)
            cause = errno;
        file_ = nullptr;
    }
    std::string reason = cause ? strerror(cause) : "";
    bool ok = cause == 0;
    if (ok && !temporary_.empty()) {
        ok = ReplaceFile(temporary_, renameTo_, &reason);
        if (ok)
            temporary_.clear();
    }
    // The text is built before Discard, which clears temporary_. The target is called unchanged
    // only if a temporary file was in use and the target exists.
    if (!ok) {
        *error = "cannot write " + target_ + ": " + reason +
                 (!temporary_.empty() && PathExists(target_) ? " (" + target_ + " is as it was)" : "");
        Discard();
    }
    return ok;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    // On any failure the object's destructor removes what is left of the temporary file.
    ReplacementFile file;
    return file.Create(path, error) && file.Commit(bytes, error);
}

bool LoadFirmware(const std::string& path, bool raw, FirmwareImage* image, std::string* error)
{
    std::vector<uint8_t> file;
    if (!ReadWholeFile(path, &file, error))
        return false;
    image->name = path;
    image->raw = raw;
    if (file.empty()) {
        *error = path + " is empty: there is no firmware to send";
        return false;
    }
    // Raw files skip the suffix checks entirely, so hasSuffix is not set and ImageDeviceProblem
    // has nothing to compare.
    if (raw) {
        image->payload.swap(file);
        return true;
    }
    SuffixInspection inspection = InspectSuffix(file);
    std::string problem = SuffixProblem(inspection);
    if (!problem.empty()) {
        *error = path + ": " + problem + "; nothing was sent (--raw sends the file as it is, these 16 "
                 "bytes included)";
        return false;
    }
    image->hasSuffix = inspection.verdict == SuffixVerdict::Valid;
    image->suffix = inspection.suffix;
    if (image->hasSuffix)
        file.resize(file.size() - DFU_SUFFIX_LENGTH);
    // A file of exactly 16 bytes with a valid suffix passes the first emptiness check and is
    // caught here.
    if (file.empty()) {
        *error = path + " holds a DFU suffix and nothing before it: there is no firmware to send";
        return false;
    }
    image->payload.swap(file);
    return true;
}

std::string ImageDeviceProblem(const FirmwareImage& image, uint16_t idVendor, uint16_t idProduct,
                               bool checkProduct, const char* mode)
{
    // Without a suffix the image names no device, so it is not refused for any.
    if (!image.hasSuffix)
        return std::string();
    const DfuSuffix& f = image.suffix;
    // A suffix of 1234:FFFF accepts 1234:0001 and 1234:0002, but not 5678:0001. With checkProduct
    // false the product is ignored and only the vendor must match.
    if (SuffixIdMatches(f.idVendor, idVendor) && (!checkProduct || SuffixIdMatches(f.idProduct, idProduct)))
        return std::string();
    char text[300];
    snprintf(text, sizeof text,
             "%s is for device %04X:%04X, not for this device (%04X:%04X in %s); "
             "its DFU suffix names the device it was built for",
             image.name.c_str(), f.idVendor, f.idProduct, idVendor, idProduct, mode);
    return text;
}

} // namespace dfuload
