#pragma once
// What the update and the read-only comparison ask of the loader before any block:
// its parameters (QueryLoader), and the image-information record sent after the last
// block (SetImageInfo).
#include <cstddef>
#include <cstdint>

#include "protocol/BootProtocol.h"
#include "update/FirmwareImage.h"

namespace korbex {

// The wait between QueryLoader and its reply read.
inline constexpr std::uint32_t kQueryLoaderDelayMs = 16;

// The QueryLoader reply data (reply bytes 18..33), little-endian.
struct LoaderParameters {
  static constexpr std::size_t size = 16;
  std::uint32_t loaderSize = 0;     // leading bytes of section 1 (or 3) never sent
  std::uint32_t eraseUnitSize = 0;  // erase length and address step of the write pass
  static LoaderParameters Decode(const std::uint8_t (&bytes)[size]);
};

// Sends QueryLoader (16 ms to the reply read) and decodes its reply. False when the
// loader did not acknowledge.
bool QueryLoaderParameters(BootLink& link, LoaderParameters& out);

// Sends QueryLoader and ignores its answer: the TwoStage loader expects to be asked
// once before anything else.
void GreetLoader(BootLink& link);

// The SetImageInfo payload: {L1, header-1 word, L2, header-2 word} for sections 1
// and 2 (16 bytes), {L3, header-3 word} for section 3 (8 bytes). Full lengths, not
// reduced by the loader size. Returns the byte count.
std::uint16_t BuildImageInfoRecord(const FirmwareHeaders& headers, WrittenSet set, std::uint8_t (&out)[16]);

}  // namespace korbex
