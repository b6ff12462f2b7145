#pragma once
// Numbers written as text on a command line: korbex-update's --wait and --sizes, the
// simulator's KEY=VALUE settings. One reading for all, so they take the same forms.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korbex {

enum class NumberForm {
  Decimal,       // digits only
  DecimalOrHex,  // digits, or 0x / 0X and hex digits
};

// The whole text as a number from 0 to limit in that form; nothing for anything else
// (a sign, a blank, an empty text, a number above limit).
std::optional<std::uint64_t> ParseNumberText(std::string_view text, std::uint64_t limit, NumberForm form);

// Numbers separated by commas, each read as ParseNumberText reads it; nothing when one
// of them is not a number (so "1,,2" and "1,2," are refused).
std::optional<std::vector<std::uint64_t>> ParseNumberList(std::string_view text, std::uint64_t limit, NumberForm form);

}  // namespace korbex
