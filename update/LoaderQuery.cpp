/*
 * Sends QueryLoader to the boot loader and decodes the loader size and erase unit from its reply.
 * It also builds the 16-byte image record that describes the set about to be written.
 */
#include "update/LoaderQuery.h"

#include <cstring>

#include "protocol/LittleEndian.h"

namespace korbex {
namespace {

constexpr std::uint8_t kQueryLoader = static_cast<std::uint8_t>(BootCommand::QueryLoader);

}  // namespace

// Only bytes 0..3 (loader size) and 12..15 (erase unit) are decoded; the other reply bytes are
// ignored.
LoaderParameters LoaderParameters::Decode(const std::uint8_t (&bytes)[size]) {
  LoaderParameters p;
  p.loaderSize = GetLe32(bytes + 0);
  p.eraseUnitSize = GetLe32(bytes + 12);
  return p;
}

bool QueryLoaderParameters(BootLink& link, LoaderParameters& out) {
  std::uint8_t reply[LoaderParameters::size] = {};
  // On failure, out is left untouched.
  if (!link.Transact({.code = kQueryLoader, .out = reply, .outLength = sizeof reply, .delayMs = kQueryLoaderDelayMs}))
    return false;
  out = LoaderParameters::Decode(reply);
  return true;
}

// Sends the same command but asks for no reply bytes and ignores the outcome.
void GreetLoader(BootLink& link) { link.Transact({.code = kQueryLoader, .delayMs = kQueryLoaderDelayMs}); }

// Returns the record's used length: 8 for Section3 (length and version word of header 3), or 16
// for headers 1 and 2. Unused bytes stay zero.
std::uint16_t BuildImageInfoRecord(const FirmwareHeaders& headers, WrittenSet set, std::uint8_t (&out)[16]) {
  std::memset(out, 0, sizeof out);
  if (set == WrittenSet::Section3) {
    PutLe32(out + 0, headers.h3.length());
    PutLe32(out + 4, headers.h3.versionWord());
    return 8;
  }
  PutLe32(out + 0, headers.h1.length());
  PutLe32(out + 4, headers.h1.versionWord());
  PutLe32(out + 8, headers.h2.length());
  PutLe32(out + 12, headers.h2.versionWord());
  return 16;
}

}  // namespace korbex
