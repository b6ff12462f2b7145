#pragma once
// A firmware version as the program's texts show it: "V2.16", "V33 beta5" in the
// confirmation, "v1.2", "v10 betaab" in the caption. One formatter for both.
#include <string>

namespace korbex {

struct VersionNumbers {
  bool singleNumber = false;
  unsigned major = 0;  // the only number of a single-number version
  unsigned minor = 0;  // ignored for a single-number version
  unsigned beta = 0;   // 0: not a beta
};

// prefix, the number(s) in decimal or lower-case hex, and " beta<hex>" for a beta
// (the beta number is hex in every text).
std::string FormatVersion(char prefix, const VersionNumbers& v, bool hexNumbers);

}  // namespace korbex
