/*
 * files.h - the file system as the loader uses it, with names in UTF-8.  On Windows every call
 * goes through the wide-character API, so that a name outside the ANSI code page (Cyrillic,
 * CJK) opens as it is; elsewhere the names are passed on as they are.
 */
#ifndef DFULOAD_FILES_H
#define DFULOAD_FILES_H

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <windows.h>

namespace dfuload {

/* UTF-8 to UTF-16 and back; a byte that is not UTF-8 becomes U+FFFD. */
std::basic_string<WCHAR> WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const WCHAR* text, size_t length);

FILE* OpenFile(const std::string& path, const char* mode);
/* A new file, write only, binary; -1 (errno set) when it exists or cannot be made. */
int CreateNewFile(const std::string& path, int mode);
bool FileStatus(const std::string& path, struct stat* info);
bool RemoveFile(const std::string& path);
/* Renames from over to, replacing it; false with the reason. */
bool ReplaceFile(const std::string& from, const std::string& to, std::string* reason);
/* The names in folder ("" for the current one) that start with prefix. */
std::vector<std::string> FolderEntries(const std::string& folder, const std::string& prefix);

/* Writes text to stream; on a Windows console through the wide-character API, so that the
 * console shows the names in it. */
void WriteText(FILE* stream, const std::string& text);

} // namespace dfuload

#endif
