// Where the history lives on Windows: %LOCALAPPDATA%\Korbex Update, through the wide
// API so that any user name's folder works whatever the code page.
#include "cli/HistoryPlatform.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <string_view>

#include "hid/win/SystemMessage.h"
#include "text/FilePaths.h"

namespace korbex::cli {

namespace fs = std::filesystem;

std::string HistoryVariable() {
  // The wide environment: the narrow one holds the ANSI code page's guess at the path.
  const wchar_t* value = _wgetenv(L"KORBEX_HISTORY");
  return value ? Utf8Path(fs::path(value)) : std::string();
}

bool DefaultHistoryFile(fs::path& file, std::string& offBecause) {
  fs::path folder;
  PWSTR known = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK && known && *known) {
    folder = fs::path(known);
  } else if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local) {
    folder = fs::path(local);
  }
  CoTaskMemFree(known);
  if (folder.empty() || !folder.is_absolute()) {
    offBecause = "Windows names no local application data folder (LOCALAPPDATA)";
    return false;
  }
  file = folder / L"Korbex Update" / L"history.sqlite";
  return true;
}

bool MakeHistoryFolder(const fs::path& folder, std::string& error) {
  if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
  DWORD why = GetLastError();
  if (why == ERROR_ALREADY_EXISTS) return true;
  // The local application data folder itself missing (a profile being made): its parents first.
  if (why == ERROR_PATH_NOT_FOUND && folder.has_parent_path() && folder.parent_path() != folder &&
      MakeHistoryFolder(folder.parent_path(), error)) {
    if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
    why = GetLastError();
    if (why == ERROR_ALREADY_EXISTS) return true;
  }
  if (error.empty()) error = SystemMessage(why);
  return false;
}

std::int64_t CurrentProcess() { return GetCurrentProcessId(); }

bool KorbexUpdateRunning(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFF || static_cast<DWORD>(pid) == GetCurrentProcessId()) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but another user's
  DWORD code = 0;
  bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  // Process ids are reused: one taken since by another program is not the run.
  wchar_t image[MAX_PATH * 4];
  DWORD size = static_cast<DWORD>(std::size(image));
  if (running && QueryFullProcessImageNameW(process, 0, image, &size)) {
    running = _wcsicmp(fs::path(image).filename().c_str(), L"korbex-update.exe") == 0;
  }
  CloseHandle(process);
  return running;
}

std::tm UtcTime(std::time_t t) {
  std::tm utc{};
  gmtime_s(&utc, &t);
  return utc;
}

std::string ShellWord(const std::string& path) {
  // No Windows path holds a double quote; spaces, &, ( and the like need the quotes.
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80 || std::string_view("_.\\/-+:@").find(c) != std::string_view::npos;
  });
  return plain && !path.empty() ? path : "\"" + path + "\"";
}

}  // namespace korbex::cli
