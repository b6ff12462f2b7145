#pragma once
// The firmware file and the operation log as the Windows program opens them.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "text/OperationLog.h"
#include "update/FirmwareImage.h"

// A firmware file opened read-only and without sharing: nobody can change it while
// an update runs. The image reads it whole once; the handle is held until Close.
class Win32FirmwareSource final : public korbex::FirmwareSource {
 public:
  // Null when the file does not exist or cannot be opened; error then holds the
  // system's error code.
  static std::unique_ptr<Win32FirmwareSource> Open(const std::wstring& path, DWORD& error);
  ~Win32FirmwareSource() override;
  // False with the reason in GetLastError.
  bool ReadAll(std::uint64_t maxBytes, std::vector<std::uint8_t>& out) override;

 private:
  explicit Win32FirmwareSource(HANDLE file) : file_(file) {}
  HANDLE file_;
};

// A file created (replacing any earlier one) for writing only, without sharing.
class Win32OutputFile final : public korbex::OutputFile {
 public:
  // Null when the file cannot be created.
  static std::unique_ptr<Win32OutputFile> Create(const std::wstring& path);
  ~Win32OutputFile() override;
  bool Write(const void* data, std::size_t size) override;

 private:
  explicit Win32OutputFile(HANDLE file) : file_(file) {}
  HANDLE file_;
};

// path as CreateFileW takes it whatever its length: a full path of MAX_PATH characters
// or more gets the "\\?\" prefix (a program that does not declare itself long-path
// aware is otherwise refused such a path); any other path is returned as it is.
std::wstring ExtendedLengthPath(const std::wstring& path);

// What the system says of an error code, in the user's language, without the line
// break it ends in; "Error N" when the system has no text for it.
std::wstring SystemErrorMessage(DWORD error);

// "1.txt" in the folder of executable: everything before the last backslash of its
// path (nothing when it has none), then "\1.txt".
std::wstring OperationLogPathBeside(const std::wstring& executable);

// OperationLogPathBeside the running executable, whatever the length of its path; empty
// when the system does not give that path whole (the run then keeps no log rather than
// writing one somewhere else).
std::wstring OperationLogPath();
