#pragma once
// The files a run reads and writes, and the rule that keeps it from destroying one:
// no file it writes may be a file it reads or another file it writes, judged by the
// file a path leads to (text/FilePaths.h), not by its spelling.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korbex::cli {

struct RunFile {
  std::string what;  // "--trace", "the firmware file", "flash-in", "flash-out", "the output file"
  std::filesystem::path path;
  bool written = false;
  // flash-in and flash-out: the simulated adapter they belong to.
  std::optional<std::size_t> adapter;
};

// The first file written over another file of the run, as a usage error naming both;
// nothing when there is none. One adapter's flash-in and flash-out may be one file:
// the flash is read at the start and written at the end, so the file carries a
// simulated adapter from one run to the next.
std::optional<std::string> CheckRunFiles(const std::vector<RunFile>& files);

}  // namespace korbex::cli
