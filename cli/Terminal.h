#pragma once
// The little the tool needs from the console, the process and the file system, per
// platform (posix/Terminal.cpp, win/Terminal.cpp; CMake picks one).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korbex::cli {

// True when the stream is an interactive terminal.
bool IsTerminal(std::FILE* stream);
// Columns of the terminal behind stream; 80 when unknown.
int TerminalWidth(std::FILE* stream);
// Lines of the terminal's window behind stream; 24 when unknown.
int TerminalHeight(std::FILE* stream);
// Makes the console print UTF-8 (a no-op where it already does) and turns on colour
// escapes where the console needs that; on POSIX ignores SIGPIPE, so a closed pipe
// fails a write instead of ending the process, and notes the character set the
// locale names for ForConsole. Call once, first.
void PrepareConsole();
// Text (UTF-8) as the console and the user's other programs read it: on POSIX in the
// character set the locale names (LC_ALL, LC_CTYPE, LANG: zh_CN.GBK writes GBK), a
// character it lacks written as its nearest form or '?'; unchanged under a UTF-8
// locale or one that names no character set (C, POSIX). Windows: unchanged (the
// console is switched to UTF-8).
std::string ForConsole(std::string_view utf8);
// False when the console cannot show colour escapes (an old Windows console).
bool ConsoleShowsEscapes();
// The command line as UTF-8 (Windows hands argv over in the ANSI code page).
std::vector<std::string> Utf8Arguments(int argc, char** argv);
// fopen of a path as the system names it: on Windows through the wide API, so a name
// in any script is the file's name (the narrow one goes through the ANSI code page).
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);
// Cuts an open file to no bytes; false with errno set when it cannot be.
bool EmptyFile(std::FILE* file);
// Whether an adapter lock is taken on the file its path names (POSIX: flock on the
// node) rather than on a name made from the path (Windows: a named semaphore).
bool AdapterLocksOpenFiles();
// Ctrl-C (SIGINT, SIGTERM), a closed terminal (SIGHUP; on Windows the console's close,
// logoff and shutdown events) set flag instead of killing the process, so an update
// stops between two exchanges; a second Ctrl-C or SIGTERM ends the process at once.
void StopOnInterrupt(std::atomic<bool>& flag);
// The user's UI language as a Windows language id when the system has one
// (Windows), 0 otherwise; consulted only when no locale variable is set.
std::uint16_t SystemUiLanguage();

}  // namespace korbex::cli
