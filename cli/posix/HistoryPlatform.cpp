// Where the history lives on Linux and other POSIX systems: the XDG state folder.
#include "cli/HistoryPlatform.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace korbex::cli {

namespace fs = std::filesystem;

std::string HistoryVariable() {
  const char* value = std::getenv("KORBEX_HISTORY");
  return value ? value : "";
}

bool DefaultHistoryFile(fs::path& file, std::string& offBecause) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  fs::path folder;
  // A relative XDG_STATE_HOME is to be ignored, as the XDG base directories say.
  if (state && state[0] == '/') {
    folder = fs::path(state);
  } else if (home && *home) {
    folder = fs::path(home) / ".local" / "state";
  } else {
    offBecause = "neither XDG_STATE_HOME nor HOME is set";
    return false;
  }
  file = folder / "korbex-update" / "history.sqlite";
  return true;
}

bool MakeHistoryFolder(const fs::path& folder, std::string& error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) error = ec.message();
  return !ec;
}

std::int64_t CurrentProcess() { return getpid(); }

bool KorbexUpdateRunning(std::int64_t pid) {
  if (pid <= 0 || pid == getpid()) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // Linux names the process: a pid taken since by another program is not the run.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (comm && std::getline(comm, name)) return name == "korbex-update";
  return true;
}

std::tm UtcTime(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  return utc;
}

std::string ShellWord(const std::string& path) {
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./-+:@%").find(c) != std::string_view::npos;
  });
  if (plain && !path.empty()) return path;
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace korbex::cli
