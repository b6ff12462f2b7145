/*
 * Builds firmware files for the simulator's tests. Each section becomes a 28-byte little-endian
 * header followed by its data, and the sections are concatenated in the order given. Payloads come
 * from a seeded pseudo-random generator, so the same seed always yields the same file.
 */
#include "sim/FirmwareFixture.h"

#include "sim/LoaderTables.h"

namespace korbex::sim {
using detail::Put16;
using detail::Put32;

// The header is 28 bytes: version at 0, beta at 2, load address at 4, length at 8, pid at 12 and
// file mark at 20. Every other byte stays 0.
std::vector<std::uint8_t> EncodeHeader(const SectionSpec& s) {
  std::vector<std::uint8_t> h(28, 0);
  Put16(&h[0], s.version);
  Put16(&h[2], s.beta);
  Put32(&h[4], s.loadAddress);
  // overrideLength lets a test declare a length that differs from the data actually appended, for
  // example to build a truncated or inconsistent file.
  Put32(&h[8], s.overrideLength ? s.length : static_cast<std::uint32_t>(s.data.size()));
  Put32(&h[12], s.pid);
  h[20] = s.fileMark;
  return h;
}

std::vector<std::uint8_t> BuildFirmwareFile(const std::vector<SectionSpec>& sections) {
  std::vector<std::uint8_t> file;
  for (const auto& s : sections) {
    auto h = EncodeHeader(s);
    file.insert(file.end(), h.begin(), h.end());
    file.insert(file.end(), s.data.begin(), s.data.end());
  }
  return file;
}

std::vector<std::uint8_t> PatternBytes(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint8_t> out(count);
  // The seed is mixed into a 32-bit xorshift state (seed 0 starts at 1), and each step keeps the
  // state's low byte.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

std::vector<std::uint8_t> MakeStandardFile(std::uint32_t s1, std::uint32_t s2, std::uint32_t s3, std::uint32_t a2,
                                           std::uint32_t a3, std::uint32_t seed) {
  // The three sections are versions 2, 16 and 0x21. Sections two and three get the given load
  // addresses, and seeds seed, seed+1 and seed+2 make their payloads differ.
  SectionSpec one, two, three;
  one.version = 2;
  one.data = PatternBytes(s1, seed);
  two.version = 16;
  two.loadAddress = a2;
  two.data = PatternBytes(s2, seed + 1);
  three.version = 0x21;
  three.loadAddress = a3;
  three.data = PatternBytes(s3, seed + 2);
  return BuildFirmwareFile({one, two, three});
}

}  // namespace korbex::sim
