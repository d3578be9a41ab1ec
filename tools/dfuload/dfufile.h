/*
 * dfufile.h - firmware files: raw images and images carrying the DFU 1.1 file suffix.
 *
 * The suffix is the file's last 16 bytes (dfuproto.h: DFU_FILE_SUFFIX_WIRE).  Its dwCRC is the
 * reflected CRC-32 (polynomial 0xEDB88320, initial value 0xFFFFFFFF, no final inversion) of every
 * byte before dwCRC, that is of the firmware and the suffix's first 12 bytes.  A file is taken to
 * carry a suffix when the signature 'U' 'F' 'D' stands at its place, or when the signature is
 * damaged but the length and version bytes still read as a suffix's; everything else about the
 * suffix is then checked, and a suffix that fails a check makes the file unusable (sending it as
 * a raw image would write the suffix's bytes into the device).
 *
 * Files are written beside their target under a temporary name and renamed over it only when
 * complete, so that a full disk or a failure halfway leaves the original as it was.
 */
#ifndef DFULOAD_DFUFILE_H
#define DFULOAD_DFUFILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace dfuload {

/* Value of bcdDFU in a DFU 1.1 suffix (the suffix format's own version, not the device's). */
constexpr uint16_t DfuSuffixVersion = 0x0100;

/* Reflected CRC-32 as the suffix uses it.  Chainable: pass the previous result as crc. */
constexpr uint32_t DfuCrcInitial = 0xFFFFFFFFu;
uint32_t DfuCrc32(const uint8_t* data, size_t length, uint32_t crc = DfuCrcInitial);

/* The suffix's fields, host order. */
struct DfuSuffix {
    uint16_t bcdDevice = 0xFFFF;
    uint16_t idProduct = 0xFFFF;
    uint16_t idVendor = 0xFFFF;
    uint16_t bcdDFU = DfuSuffixVersion;
    uint8_t  bLength = 16;
    uint32_t dwCRC = 0;
};

enum class SuffixVerdict {
    Absent,         /* no signature: a raw image */
    Valid,
    BadSignature,   /* length and version as in a suffix, but not 'U' 'F' 'D' */
    BadLength,      /* bLength is not 16 */
    BadVersion,     /* bcdDFU is not 0x0100 */
    BadCrc,         /* dwCRC differs from the CRC of the bytes before it */
};

/* What a file's last 16 bytes say. */
struct SuffixInspection {
    SuffixVerdict verdict = SuffixVerdict::Absent;
    DfuSuffix suffix;               /* valid unless verdict is Absent */
    uint32_t computedCrc = 0;       /* CRC of the bytes before dwCRC; valid unless Absent */
};

SuffixInspection InspectSuffix(const std::vector<uint8_t>& file);

/* "the DFU suffix's CRC is 0x12345678 but the file's is 0x9ABCDEF0"; empty for Valid/Absent. */
std::string SuffixProblem(const SuffixInspection& inspection);

/* The suffix as 16 bytes, with the CRC computed over payload and the suffix's first 12 bytes. */
std::vector<uint8_t> WithSuffix(const std::vector<uint8_t>& payload, uint16_t idVendor,
                                uint16_t idProduct, uint16_t bcdDevice);

/* 0xFFFF in a suffix field matches any device. */
inline bool SuffixIdMatches(uint16_t fileId, uint16_t deviceId)
{
    return fileId == 0xFFFF || fileId == deviceId;
}

/* A firmware image ready to send: the bytes before any suffix, and what the suffix said. */
struct FirmwareImage {
    std::string name;               /* the file name, for messages */
    std::vector<uint8_t> payload;
    bool raw = false;               /* --raw: payload is the whole file */
    bool hasSuffix = false;
    DfuSuffix suffix;
};

/* Reads a whole file.  false with a message naming the file and the reason. */
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

/* True when something (a file, a folder) exists at path. */
bool PathExists(const std::string& path);

/*
 * A file written whole or not at all.  Create makes the temporary file beside the target (which
 * shows that the folder takes a new file); Commit writes the bytes to it, or Finish ends what was
 * written through Stream, and renames it over the target.  Until then the target is untouched,
 * and the temporary file is removed when the object goes.  A symbolic link is written through
 * to the file it names, and a file replaced keeps its mode.  A target that exists and is not a
 * regular file (a device, a pipe) is written directly.  Errors name the target and the cause.
 */
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    bool Create(const std::string& target, std::string* error);
    bool Commit(const std::vector<uint8_t>& bytes, std::string* error);

    /* For a writer that writes as it goes: the open file, or the name to open after Release. */
    FILE* Stream() const { return file_; }
    const std::string& WritePath() const;
    void Release();
    /* Flushes, closes and renames; writeError is an errno of the writer's (0: none). */
    bool Finish(int writeError, std::string* error);

private:
    void Discard();

    std::string target_, renameTo_, temporary_;
    FILE* file_ = nullptr;
};

/* Temporary files of ours beside target that a process which no longer runs left behind. */
std::vector<std::string> OrphanedTemporaryFiles(const std::string& target);

/* Replaces a whole file through a ReplacementFile. */
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

/*
 * Reads a firmware file for a download and refuses what cannot be flashed: a missing or empty
 * file, a bad suffix, a suffix with nothing before it.  With raw the file is sent as it is,
 * whatever its last bytes say.  The device check is separate (ImageDeviceProblem), because it
 * needs the device.
 */
bool LoadFirmware(const std::string& path, bool raw, FirmwareImage* image, std::string* error);

/* Why the image is not meant for a device of this vendor (and, when checkProduct, product);
 * empty when it is.  mode names the device's mode in the message ("DFU mode"). */
std::string ImageDeviceProblem(const FirmwareImage& image, uint16_t idVendor, uint16_t idProduct,
                               bool checkProduct, const char* mode);

} // namespace dfuload

#endif
