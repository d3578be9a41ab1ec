/*
 * files.cpp - the file system with UTF-8 names.
 */
#include "files.h"

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <string.h>

#ifdef _WIN32
#include <io.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace dfuload {

// Gives the loader one set of file operations that take names as UTF-8, with one implementation
// for Windows and one for other systems. The Windows half converts each name with WideFromUtf8 and
// calls the wide-character functions, and Utf8FromWide turns the names found in a folder back. The
// other half passes the bytes on unchanged. No state is kept between calls. Malformed text does
// not stop a conversion: U+FFFD takes the place of what cannot be decoded.
std::basic_string<WCHAR> WideFromUtf8(const std::string& text)
{
    std::basic_string<WCHAR> wide;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        unsigned length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        // The length test comes first, so a sequence cut off by the end of the text is refused
        // before the loop reads its missing bytes.
        bool valid = length != 0 && i + length <= text.size();
        for (unsigned k = 1; valid && k < length; k++) {
            unsigned char next = (unsigned char)text[i + k];
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Only one byte is skipped, so a good character after a broken sequence survives: C3 41
        // gives U+FFFD, then "A".
        if (!valid) {
            wide += (WCHAR)0xFFFD;
            i++;
            continue;
        }
        i += length;
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600 after the subtraction,
        // which gives D83D and DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            wide += (WCHAR)(0xD800 | (code >> 10));
            wide += (WCHAR)(0xDC00 | (code & 0x3FF));
        } else {
            wide += (WCHAR)code;
        }
    }
    return wide;
}

// A high surrogate followed by a low one is joined and both units are consumed: D83D DE00 becomes
// U+1F600, four bytes. A surrogate without its partner becomes U+FFFD.
std::string Utf8FromWide(const WCHAR* text, size_t length)
{
    std::string utf8;
    for (size_t i = 0; i < length; i++) {
        uint32_t c = (uint16_t)text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && (uint16_t)text[i + 1] >= 0xDC00 &&
            (uint16_t)text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint16_t)text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80) {
            utf8 += (char)c;
        } else if (c < 0x800) {
            utf8 += (char)(0xC0 | (c >> 6));
            utf8 += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += (char)(0xE0 | (c >> 12));
            utf8 += (char)(0x80 | ((c >> 6) & 0x3F));
            utf8 += (char)(0x80 | (c & 0x3F));
        } else {
            utf8 += (char)(0xF0 | (c >> 18));
            utf8 += (char)(0x80 | ((c >> 12) & 0x3F));
            utf8 += (char)(0x80 | ((c >> 6) & 0x3F));
            utf8 += (char)(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

#ifdef _WIN32

FILE* OpenFile(const std::string& path, const char* mode)
{
    return _wfopen(WideFromUtf8(path).c_str(), WideFromUtf8(mode).c_str());
}

// Fails with -1 if the name already exists, so an existing file is never overwritten. The caller
// closes the returned descriptor.
int CreateNewFile(const std::string& path, int mode)
{
    return _wopen(WideFromUtf8(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, mode);
}

bool FileStatus(const std::string& path, struct stat* info)
{
    struct _stat wide;
    if (_wstat(WideFromUtf8(path).c_str(), &wide) != 0)
        return false;
    // Only the mode and size are carried over; the other fields, times included, read as zero
    // here.
    memset(info, 0, sizeof *info);
    info->st_mode = wide.st_mode;
    info->st_size = wide.st_size;
    return true;
}

bool RemoveFile(const std::string& path)
{
    return _wremove(WideFromUtf8(path).c_str()) == 0;
}

// *reason is written only on failure.
bool ReplaceFile(const std::string& from, const std::string& to, std::string* reason)
{
    /* The C library's rename does not replace an existing file on Windows. */
    if (MoveFileExW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    *reason = "cannot replace it (Win32 error " + std::to_string((unsigned long)GetLastError()) + ")";
    return false;
}

// The folder is joined to the prefix as it stands, so it must end in a separator unless it is
// empty, which means the current directory. Names come back without the folder; a failed search
// gives an empty list.
std::vector<std::string> FolderEntries(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(WideFromUtf8(folder + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    // FindFirstFileW has already delivered the first entry, so it is stored before asking for the
    // next.
    do
        names.push_back(Utf8FromWide(found.cFileName, wcslen(found.cFileName)));
    while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

void WriteText(FILE* stream, const std::string& text)
{
    HANDLE handle = (HANDLE)_get_osfhandle(_fileno(stream));
    DWORD mode;
    // GetConsoleMode succeeds only for a console; output redirected to a file or pipe gets the
    // UTF-8 bytes through fputs.
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // WriteConsoleW bypasses the stream's buffer, so text still waiting there must go out
        // first to keep the order.
        fflush(stream);
        std::basic_string<WCHAR> wide = WideFromUtf8(text);
        DWORD written;
        WriteConsoleW(handle, wide.data(), (DWORD)wide.size(), &written, NULL);
        return;
    }
    fputs(text.c_str(), stream);
}

#else

FILE* OpenFile(const std::string& path, const char* mode)
{
    return fopen(path.c_str(), mode);
}

int CreateNewFile(const std::string& path, int mode)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
}

bool FileStatus(const std::string& path, struct stat* info)
{
    return stat(path.c_str(), info) == 0;
}

bool RemoveFile(const std::string& path)
{
    return remove(path.c_str()) == 0;
}

// Here rename itself replaces an existing target.
bool ReplaceFile(const std::string& from, const std::string& to, std::string* reason)
{
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    *reason = strerror(errno);
    return false;
}

// An empty prefix matches everything, "." and ".." included.
std::vector<std::string> FolderEntries(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.empty() ? "." : folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

void WriteText(FILE* stream, const std::string& text)
{
    fputs(text.c_str(), stream);
}

#endif

} // namespace dfuload
