// korbex-update make-demo-firmware FILE: writes a firmware file of our own making for
// the demo and for trying the tool.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/Commands.h"
#include "cli/Connect.h"
#include "cli/ExitCodes.h"
#include "cli/SimulatedBackend.h"
#include "text/Messages.h"

namespace korbex::cli {

int RunMakeDemoFirmware(Tool& tool, const std::string& file, const DemoFileSpec& demo) {
  Output& out = tool.out;
  const auto bytes = DemoFirmwareFile(demo.section1, demo.section2, demo.section3, demo.seed);
  out.Doc()["file"] = {{"path", file}};
  const std::filesystem::path path = PathFromUtf8(file);
  errno = 0;
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  // errno from the failed open says why (a directory, a missing folder, permission).
  int error = o ? 0 : errno;
  if (o) {
    o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    o.close();
    if (!o) error = errno != 0 ? errno : EIO;
  }
  if (error != 0 || !o) {
    std::error_code ec;
    std::string why = SystemErrorText(error != 0 ? error : EIO, out.Language());
    if (std::filesystem::is_directory(path, ec)) {
      why = SystemErrorText(std::make_error_code(std::errc::is_a_directory), out.Language());
    } else if (!path.parent_path().empty() && !std::filesystem::is_directory(path.parent_path(), ec)) {
      why = Text(Msg::NoSuchFolder, out.Language(), {Utf8Path(path.parent_path())});
    }
    // The output file named on the command line cannot be made: a usage error, as an
    // unwritable --trace is.
    out.Error(kExitUsage, Text(Msg::CannotOpenFile, out.Language(), {file, why}));
    return kExitUsage;
  }
  out.Doc()["file"]["size"] = bytes.size();
  out.Info(Text(Msg::WroteDemoFile, out.Language(), {file, std::to_string(bytes.size())}));
  return kExitOk;
}

}  // namespace korbex::cli
