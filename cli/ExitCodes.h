#pragma once
// Exit codes of korbex-update: scripts depend on these numbers, so they never change
// meaning. The table feeds --help, the JSON "exitName" and the docs' tables.
namespace korbex::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,        // the update or the verify failed (flash differs); the history unreadable
  kExitUsage = 2,         // bad command line; several adapters and no --device; an output refused
  kExitNoAdapter = 3,     // no supported adapter (or none at the --device path)
  kExitFileRefused = 4,   // firmware file cannot be opened or does not match
  kExitCancelled = 5,     // the confirmation was not answered with OK
  kExitCannotOpen = 6,    // the adapter is present but cannot be opened (permission)
  kExitLoaderSilent = 7,  // the adapter's loader (or version responder) does not answer
  kExitBusy = 8,          // another program holds the adapter (it is updating it); nothing was sent
  kExitOutputFailed = 9,  // the command did its work, but stdout, --trace or flash-out could not be written
};

struct ExitCodeInfo {
  ExitCode code;
  const char* name;  // stable identifier, used in JSON
  // Every case that ends with the code, for --help, docs/cli.md, the man page and the
  // README alike (korbex-doc-tables writes them there).
  const char* description;
};

inline constexpr ExitCodeInfo kExitCodes[] = {
    {kExitOk, "ok", "success"},
    {kExitFailed, "failed",
     "the update failed or was stopped (a block differs after writing, the erase unit is not 4096, the adapter "
     "went away, Ctrl-C), verify found blocks that differ or whose check got no answer, or history cannot read its "
     "database"},
    {kExitUsage, "usage",
     "the command line is wrong (an unknown option or command, a missing or bad value, a bad --simulate key, an "
     "option of another command), several adapters are present without --device, or a file to write is refused: it "
     "is a file the run also reads or writes, another run's trace, or it cannot be made"},
    {kExitNoAdapter, "no-adapter",
     "no supported adapter is present (or none at --device, or none appeared within --wait)"},
    {kExitFileRefused, "file-refused",
     "the firmware file cannot be read, does not match (文件不匹配 and the field at fault), or "
     "its SHA-256 is not the one --sha256 gives"},
    {kExitCancelled, "cancelled", "the confirmation was not answered with OK (answered no, or no terminal and no -y)"},
    {kExitCannotOpen, "cannot-open",
     "the adapter is present but cannot be opened (Linux: permission; install the udev rule)"},
    {kExitLoaderSilent, "loader-silent",
     "the adapter's loader does not answer (not in upgrade mode?), or the version request gets no reply"},
    {kExitBusy, "busy",
     "another program of ours holds the adapter (korbex-update or KorbexUpdate.exe is updating it or asking its "
     "version); nothing was sent"},
    {kExitOutputFailed, "output-failed",
     "the command did its work, but standard output, the --trace file or flash-out could not be written whole; a "
     "warning says which"},
};

inline const char* ExitName(int code) {
  for (const auto& e : kExitCodes)
    if (e.code == code) return e.name;
  return "unknown";
}

}  // namespace korbex::cli
