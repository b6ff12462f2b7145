#pragma once
// The firmware files and adapters the engine and comparison tests run: a file of three
// sections of pattern bytes, and a simulated adapter with a fault script.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "sim/FirmwareFixture.h"
#include "sim/SimulatedAdapter.h"
#include "support/engine_support.h"

namespace korbex::test {

constexpr std::uint32_t kAddress2 = 0x40000;
constexpr std::uint32_t kAddress3 = 0x80000;

struct FileOptions {
  std::uint32_t pid = 0x4B50;
  std::uint8_t fileMark = 0xE1;
  std::uint16_t version1 = 2, beta1 = 0, version2 = 16, version3 = 0x21, beta3 = 0;
  std::uint32_t address2 = kAddress2;
  std::uint32_t address3 = kAddress3;
};

// Sections of l1, l2, l3 pattern bytes; section 2 at kAddress2, section 3 at kAddress3
// unless the options say otherwise.
inline Bytes File(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, FileOptions o = {}) {
  sim::SectionSpec one, two, three;
  one.version = o.version1;
  one.beta = o.beta1;
  one.pid = o.pid;
  one.data = sim::PatternBytes(l1, 11);
  two.version = o.version2;
  two.loadAddress = o.address2;
  two.data = sim::PatternBytes(l2, 12);
  three.version = o.version3;
  three.beta = o.beta3;
  three.loadAddress = o.address3;
  three.fileMark = o.fileMark;
  three.data = sim::PatternBytes(l3, 13);
  return sim::BuildFirmwareFile({one, two, three});
}

inline sim::AdapterConfig Adapter(std::uint16_t product = kProductFlashLoader, const char* faults = "") {
  sim::AdapterConfig c;
  c.productId = product;
  std::string error;
  EXPECT_TRUE(sim::ParseFaults(faults, c.faults, error)) << error;
  return c;
}

}  // namespace korbex::test
