#pragma once
// What the history of runs (cli/History.cpp) asks of the system: where the user's
// history lives, making its folder, and which process wrote a row. One file per
// platform: cli/posix/HistoryPlatform.cpp, cli/win/HistoryPlatform.cpp.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace korbex::cli {

// KORBEX_HISTORY's value in UTF-8 (a path may be in any script); empty when unset.
std::string HistoryVariable();

// The user's history file when KORBEX_HISTORY names none; false with why when there
// is no place for it.
bool DefaultHistoryFile(std::filesystem::path& file, std::string& offBecause);

// Makes the folder DefaultHistoryFile's file goes in (its parents as needed); false
// with why when it cannot.
bool MakeHistoryFolder(const std::filesystem::path& folder, std::string& error);

// This process, as a row's pid holds it.
std::int64_t CurrentProcess();

// The process pid runs now and is a korbex-update (not one that took a dead run's pid).
bool KorbexUpdateRunning(std::int64_t pid);

// path as this platform's shell takes it back in a command to type again: as it is when
// it holds only plain characters, else quoted (a POSIX shell's '…'; cmd.exe's "…", which
// PowerShell takes too).
std::string ShellWord(const std::string& path);

// The calendar time of t in UTC.
std::tm UtcTime(std::time_t t);

}  // namespace korbex::cli
