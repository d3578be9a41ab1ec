/*
 * main.cpp - dfuload, the command-line firmware loader for DFU devices.
 */
#include <stdio.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "files.h"
#include "loader.h"

namespace {

/* The width of the terminal that stderr shows on; 0 when it cannot be told. */
unsigned TerminalColumns()
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return (unsigned)(info.srWindow.Right - info.srWindow.Left + 1);
#else
    struct winsize size;
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
#endif
}

int Run(int argc, const char* const* argv)
{
    /* The progress bar redraws its line, which only a terminal shows as meant. */
    bool terminal = isatty(fileno(stderr)) != 0;
    return dfuload::RunLoader(argc, argv, stdout, stderr, terminal, terminal ? TerminalColumns() : 0);
}

} // namespace

#ifdef _WIN32
/* The command line as the system holds it, in UTF-16, so that a file name outside the ANSI code
 * page reaches the loader as it is (in UTF-8, as every name inside it). */
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> words;
    for (int i = 0; i < argc; i++)
        words.push_back(dfuload::Utf8FromWide(argv[i], wcslen(argv[i])));
    std::vector<const char*> pointers;
    for (const std::string& w : words)
        pointers.push_back(w.c_str());
    return Run(argc, pointers.data());
}
#else
int main(int argc, char** argv)
{
    return Run(argc, argv);
}
#endif
