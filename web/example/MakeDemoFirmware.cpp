// Build-time tool for the site's example manifest: writes our generated demo firmware
// (the file korbex-update make-demo-firmware writes; never a vendor image) to the path
// given, and prints its version as the page's confirmation shows it ("2.16"). Run by
// web/example/MakeExample.cmake under node; it never goes into the site itself.
#include <cstdio>
#include <fstream>
#include <memory>

#include "identity/VersionText.h"
#include "sim/FirmwareFixture.h"
#include "update/FirmwareImage.h"

int main(int argc, char** argv) {
  using namespace korbex;
  if (argc != 2) {
    std::fprintf(stderr, "usage: korbex-demo-firmware FILE\n");
    return 2;
  }
  // The sizes and seed of make-demo-firmware's defaults.
  const auto bytes = sim::MakeStandardFile(6 * 4096 + 1000, 2 * 4096, 3 * 4096, 0x40000, 0x1000, 1);
  FirmwareFile file;
  if (!LoadFirmware(std::make_unique<MemoryFirmwareSource>(bytes), file) || !file.verdict.check.ok()) {
    std::fprintf(stderr, "korbex-demo-firmware: the generated file is refused: %s\n",
                 file.verdict.check.Describe().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "korbex-demo-firmware: cannot write %s\n", argv[1]);
    return 1;
  }
  const FirmwareHeaders& h = file.headers;
  std::printf("%s\n", FormatVersion('V', {false, h.h1.version(), h.h2.version(), h.h1.beta()}, false).c_str() + 1);
  return 0;
}
