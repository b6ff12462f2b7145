#include "app/win/Win32Files.h"

#include <algorithm>
#include <vector>

std::unique_ptr<Win32FirmwareSource> Win32FirmwareSource::Open(const std::wstring& path, DWORD& error) {
  // Share mode 0: while this handle lives, other opens of the file fail.
  HANDLE file = CreateFileW(ExtendedLengthPath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // Set on both paths, so an opened file reports ERROR_SUCCESS to the caller.
  error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<Win32FirmwareSource>(new Win32FirmwareSource(file));
}

Win32FirmwareSource::~Win32FirmwareSource() { CloseHandle(file_); }

bool Win32FirmwareSource::ReadAll(std::uint64_t maxBytes, std::vector<std::uint8_t>& out) {
  out.clear();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file_, &size)) return false;
  // Checked before allocating; the caller reads ERROR_FILE_TOO_LARGE from GetLastError.
  if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  out.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < out.size()) {
    DWORD got = 0;
    // At most 1 MiB per call, so the count fits a DWORD; a 2.5 MiB file takes reads of 1, 1 and
    // 0.5 MiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 20));
    if (!ReadFile(file_, out.data() + done, want, &got, nullptr)) return false;
    if (got == 0) {  // shorter than its size said: not read whole
      SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    done += got;
  }
  return true;
}

std::unique_ptr<Win32OutputFile> Win32OutputFile::Create(const std::wstring& path) {
  HANDLE file = CreateFileW(ExtendedLengthPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<Win32OutputFile>(new Win32OutputFile(file));
}

Win32OutputFile::~Win32OutputFile() { CloseHandle(file_); }

bool Win32OutputFile::Write(const void* data, std::size_t size) {
  DWORD written = 0;
  // A short write counts as a failure.
  return WriteFile(file_, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

std::wstring ExtendedLengthPath(const std::wstring& path) {
  // Shorter paths pass unchanged.
  if (path.size() < MAX_PATH) return path;
  // C:\dir\... becomes \\?\C:\dir\...; \\server\share\... becomes \\?\UNC\server\share\...;
  // already prefixed or other forms stay as they are.
  const bool drive = path.size() > 2 && path[1] == L':' && path[2] == L'\\';
  const bool unc = path.rfind(L"\\\\", 0) == 0 && path.rfind(L"\\\\?\\", 0) != 0 && path.rfind(L"\\\\.\\", 0) != 0;
  if (drive) return L"\\\\?\\" + path;
  if (unc) return L"\\\\?\\UNC\\" + path.substr(2);
  return path;
}

std::wstring SystemErrorMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length && text ? std::wstring(text, length) : std::wstring();
  if (text) LocalFree(text);
  // System messages end in a line break; it is stripped before the text goes into a box.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  // A code with no system text still shows its number, e.g. "Error 1234".
  return message.empty() ? L"Error " + std::to_wstring(error) : message;
}

std::wstring OperationLogPathBeside(const std::wstring& executable) {
  const std::size_t slash = executable.rfind(L'\\');
  // With no backslash, the result is just \1.txt.
  return (slash == std::wstring::npos ? std::wstring() : executable.substr(0, slash)) + L"\\1.txt";
}

std::wstring OperationLogPath() {
  // MAX_PATH is enough for most installs; a deeper folder still gets its log, in full:
  // a path cut short would put 1.txt into some other folder.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // A result filling the buffer may be cut short: the buffer doubles (260, 520, …) until it
    // fits, giving up once it is 32768 or larger.
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return OperationLogPathBeside(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}
