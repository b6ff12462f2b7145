#include "update/LoaderQuery.h"

#include <cstring>

namespace korbex {
namespace {

constexpr std::uint8_t kQueryLoader = static_cast<std::uint8_t>(BootCommand::QueryLoader);

std::uint32_t Get32(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void Put32(std::uint8_t* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

LoaderParameters LoaderParameters::Decode(const std::uint8_t (&bytes)[size]) {
  LoaderParameters p;
  p.loaderSize = Get32(bytes + 0);
  p.eraseUnitSize = Get32(bytes + 12);
  return p;
}

bool QueryLoaderParameters(BootLink& link, LoaderParameters& out) {
  std::uint8_t reply[LoaderParameters::size] = {};
  if (!link.Transact(kQueryLoader, nullptr, 0, 0, 0, reply, sizeof reply, kQueryLoaderDelayMs)) return false;
  out = LoaderParameters::Decode(reply);
  return true;
}

void GreetLoader(BootLink& link) { link.Transact(kQueryLoader, nullptr, 0, 0, 0, nullptr, 0, kQueryLoaderDelayMs); }

std::uint16_t BuildImageInfoRecord(const FirmwareHeaders& headers, WrittenSet set, std::uint8_t (&out)[16]) {
  std::memset(out, 0, sizeof out);
  if (set == WrittenSet::Section3) {
    Put32(out + 0, headers.h3.length());
    Put32(out + 4, headers.h3.versionWord());
    return 8;
  }
  Put32(out + 0, headers.h1.length());
  Put32(out + 4, headers.h1.versionWord());
  Put32(out + 8, headers.h2.length());
  Put32(out + 12, headers.h2.versionWord());
  return 16;
}

}  // namespace korbex
