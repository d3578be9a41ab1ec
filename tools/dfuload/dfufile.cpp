/*
 * dfufile.cpp - firmware files and the DFU 1.1 file suffix.
 */
#include "dfufile.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "dfuproto.h"

namespace dfuload {

namespace {

constexpr uint32_t CrcPolynomial = 0xEDB88320u;     /* reflected form of 0x04C11DB7 */
constexpr size_t SuffixCrcOffset = offsetof(DFU_FILE_SUFFIX_WIRE, dwCRC);
constexpr size_t SuffixSignatureOffset = offsetof(DFU_FILE_SUFFIX_WIRE, ucDfuSignature);
const uint8_t Signature[3] = { 'U', 'F', 'D' };

uint16_t Get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p)
{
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
    if (file.size() < DFU_SUFFIX_LENGTH)
        return result;
    const uint8_t* s = file.data() + file.size() - DFU_SUFFIX_LENGTH;
    if (memcmp(s + SuffixSignatureOffset, Signature, sizeof Signature) != 0)
        return result;

    DfuSuffix& f = result.suffix;
    f.bcdDevice = Get16(s + offsetof(DFU_FILE_SUFFIX_WIRE, bcdDevice));
    f.idProduct = Get16(s + offsetof(DFU_FILE_SUFFIX_WIRE, idProduct));
    f.idVendor = Get16(s + offsetof(DFU_FILE_SUFFIX_WIRE, idVendor));
    f.bcdDFU = Get16(s + offsetof(DFU_FILE_SUFFIX_WIRE, bcdDFU));
    f.bLength = s[offsetof(DFU_FILE_SUFFIX_WIRE, bLength)];
    f.dwCRC = Get32(s + SuffixCrcOffset);
    result.computedCrc = DfuCrc32(file.data(), file.size() - DFU_SUFFIX_LENGTH + SuffixCrcOffset);

    if (f.bLength != DFU_SUFFIX_LENGTH)
        result.verdict = SuffixVerdict::BadLength;
    else if (f.bcdDFU != DfuSuffixVersion)
        result.verdict = SuffixVerdict::BadVersion;
    else if (f.dwCRC != result.computedCrc)
        result.verdict = SuffixVerdict::BadCrc;
    else
        result.verdict = SuffixVerdict::Valid;
    return result;
}

std::string SuffixProblem(const SuffixInspection& inspection)
{
    const DfuSuffix& f = inspection.suffix;
    switch (inspection.verdict) {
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

std::vector<uint8_t> WithSuffix(const std::vector<uint8_t>& payload, uint16_t idVendor,
                                uint16_t idProduct, uint16_t bcdDevice)
{
    std::vector<uint8_t> file(payload);
    file.resize(payload.size() + DFU_SUFFIX_LENGTH);
    uint8_t* s = file.data() + payload.size();
    Put16(s + offsetof(DFU_FILE_SUFFIX_WIRE, bcdDevice), bcdDevice);
    Put16(s + offsetof(DFU_FILE_SUFFIX_WIRE, idProduct), idProduct);
    Put16(s + offsetof(DFU_FILE_SUFFIX_WIRE, idVendor), idVendor);
    Put16(s + offsetof(DFU_FILE_SUFFIX_WIRE, bcdDFU), DfuSuffixVersion);
    memcpy(s + SuffixSignatureOffset, Signature, sizeof Signature);
    s[offsetof(DFU_FILE_SUFFIX_WIRE, bLength)] = DFU_SUFFIX_LENGTH;
    Put32(s + SuffixCrcOffset, DfuCrc32(file.data(), payload.size() + SuffixCrcOffset));
    return file;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error)
{
    bytes->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t chunk[8192];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + got);
    bool ok = !ferror(f);
    if (!ok)
        *error = "cannot read " + path + ": " + strerror(errno);
    fclose(f);
    return ok;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (fclose(f) != 0)
        ok = false;
    if (!ok)
        *error = "cannot write " + path + ": " + strerror(errno);
    return ok;
}

bool LoadFirmware(const std::string& path, FirmwareImage* image, std::string* error)
{
    std::vector<uint8_t> file;
    if (!ReadWholeFile(path, &file, error))
        return false;
    image->name = path;
    if (file.empty()) {
        *error = path + " is empty: there is no firmware to send";
        return false;
    }
    SuffixInspection inspection = InspectSuffix(file);
    std::string problem = SuffixProblem(inspection);
    if (!problem.empty()) {
        *error = path + ": " + problem;
        return false;
    }
    image->hasSuffix = inspection.verdict == SuffixVerdict::Valid;
    image->suffix = inspection.suffix;
    if (image->hasSuffix)
        file.resize(file.size() - DFU_SUFFIX_LENGTH);
    if (file.empty()) {
        *error = path + " holds a DFU suffix and nothing before it: there is no firmware to send";
        return false;
    }
    image->payload.swap(file);
    return true;
}

std::string ImageDeviceProblem(const FirmwareImage& image, uint16_t idVendor, uint16_t idProduct)
{
    if (!image.hasSuffix)
        return std::string();
    const DfuSuffix& f = image.suffix;
    if (SuffixIdMatches(f.idVendor, idVendor) && SuffixIdMatches(f.idProduct, idProduct))
        return std::string();
    char text[200];
    snprintf(text, sizeof text,
             "%s is for device %04X:%04X, not for this device (%04X:%04X); "
             "its DFU suffix names the device it was built for",
             image.name.c_str(), f.idVendor, f.idProduct, idVendor, idProduct);
    return text;
}

} // namespace dfuload
