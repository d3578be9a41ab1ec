// rtl_string.cpp - counted strings and memory comparison.
#include "kernel/ke_internal.h"

#include <cstring>

using namespace standin;

namespace {

// Counted strings hold their lengths in 16 bits: the longest that still leaves room for the NUL.
constexpr size_t kMaxUnicodeBytes = 0xFFFC;
// One byte is left for the NUL: 65534 + 1 = 65535, the largest value MaximumLength can hold.
constexpr size_t kMaxAnsiBytes = 0xFFFE;

// Folds ASCII a to z and the Latin-1 small letters; any other character is compared as it stands.
// For example 0xE9 becomes 0xC9, while 0xF7, the division sign, is no letter and is left out.
WCHAR Upcase(WCHAR c)
{
    if (c >= u'a' && c <= u'z') return (WCHAR)(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (WCHAR)(c - 0x20);     // Latin-1 letters
    return c;
}

}  // namespace

extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // The characters are not copied: the counted string points into SourceString, which must
    // outlive it.
    DestinationString->Buffer = (PWSTR)SourceString;
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = 0;
    // The count is kept in bytes and halved for the index. A three-character string gives Length 6
    // and MaximumLength 8.
    while (SourceString[bytes / sizeof(WCHAR)])
        bytes += sizeof(WCHAR);
    if (bytes > kMaxUnicodeBytes) {
        ReportFinding("string-too-long", "RtlInitUnicodeString of a string of " + std::to_string(bytes) +
                      " bytes (a counted string holds at most 65532); " + DescribeCaller());
        // Without the cut the cast to USHORT would wrap: a string of 65536 bytes would get Length
        // 0.
        bytes = kMaxUnicodeBytes;
    }
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
}

extern "C" VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    DestinationString->Buffer = (PCHAR)SourceString;
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = strlen(SourceString);
    if (bytes > kMaxAnsiBytes) {
        ReportFinding("string-too-long", "RtlInitAnsiString of a string of " + std::to_string(bytes) +
                      " bytes (a counted string holds at most 65534); " + DescribeCaller());
        bytes = kMaxAnsiBytes;
    }
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + 1);
}

// For strings the platform allocated for the caller (a device interface's link name): the buffer
// goes back to pool.
extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer)
        ExFreePool(UnicodeString->Buffer);
    // Clearing the pointer means that a second call on the same string frees nothing.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

extern "C" VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    // The copy is silently cut to the room there is, then rounded down to whole characters. With
    // Length 8 and MaximumLength 5 it takes 5, rounds to 4 and copies two characters.
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                          : DestinationString->MaximumLength;
    bytes &= (USHORT)~1u;
    memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // The terminator is a courtesy written when it fits: 4 bytes copied need a MaximumLength of at
    // least 6. Callers must go by Length.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

extern "C" BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Lengths are compared first, so the loop can index both buffers by one count.
    if (String1->Length != String2->Length)
        return FALSE;
    for (USHORT i = 0; i < String1->Length / sizeof(WCHAR); i++) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive ? Upcase(a) != Upcase(b) : a != b)
            return FALSE;
    }
    return TRUE;
}

// Returns how many leading bytes agree, not an ordering: 1 2 3 against 1 2 4 gives 2, and equal
// blocks give Length.
extern "C" SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    auto* a = (const UCHAR*)Source1;
    auto* b = (const UCHAR*)Source2;
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same])
        same++;
    return same;
}

namespace standin {

std::u16string ToU16(PCUNICODE_STRING s)
{
    if (!s || !s->Buffer)
        return {};
    // Goes by Length, so the buffer needs no terminator.
    return std::u16string((const char16_t*)s->Buffer, s->Length / sizeof(WCHAR));
}

std::string ToUtf8(std::u16string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t c = s[i];
        // A high surrogate is joined with the low one after it: D83D DE00 becomes 0x1F600 and is
        // written as F0 9F 98 80. A surrogate without its partner falls through to the three-byte
        // form below.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace standin
