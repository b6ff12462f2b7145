/*
 * Builds the version text by appending each number to the prefix: prefix 'v', major 0x10, minor 2,
 * beta 0xAB with hexNumbers gives "v10.2 betaab"; a single-number version drops the ".minor" part.
 */
#include "identity/VersionText.h"

#include <cstdio>

namespace korbex {

std::string FormatVersion(char prefix, const VersionNumbers& v, bool hexNumbers) {
  std::string out(1, prefix);
  auto number = [&](unsigned x, bool hex) {
    char digits[12];
    if (hex) {
      std::snprintf(digits, sizeof digits, "%x", x);
    } else {
      std::snprintf(digits, sizeof digits, "%u", x);
    }
    out += digits;
  };
  number(v.major, hexNumbers);
  if (!v.singleNumber) {
    out += '.';
    number(v.minor, hexNumbers);
  }
  if (v.beta != 0) {
    out += " beta";
    number(v.beta, true);
  }
  return out;
}

}  // namespace korbex
