/*
 * Reads command-line numbers with std::from_chars. ParseNumberText accepts a 0x prefix only in the
 * hex form, and only when at least one digit follows it. The whole text must be consumed and stay
 * within limit. ParseNumberList splits at commas and refuses the list as soon as one piece fails.
 */
#include "text/Numbers.h"

#include <charconv>

namespace korbex {

std::optional<std::uint64_t> ParseNumberText(std::string_view text, std::uint64_t limit, NumberForm form) {
  // "0x" alone has size 2, so it is read as decimal: from_chars stops at the x and the text is
  // refused.
  const bool hex =
      form == NumberForm::DecimalOrHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* const end = digits.data() + digits.size();
  const auto result = std::from_chars(digits.data(), end, value, hex ? 16 : 10);
  // ptr != end refuses trailing characters such as "12a", and from_chars reports a value that does
  // not fit 64 bits as an error.
  if (result.ec != std::errc() || result.ptr != end || value > limit) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint64_t>> ParseNumberList(std::string_view text, std::uint64_t limit, NumberForm form) {
  std::vector<std::uint64_t> values;
  for (;;) {
    const std::size_t comma = text.find(',');
    const auto value = ParseNumberText(text.substr(0, comma), limit, form);
    if (!value) return std::nullopt;
    values.push_back(*value);
    // The piece after the last comma is the final number, so a trailing comma leaves an empty
    // piece and the list is refused.
    if (comma == std::string_view::npos) return values;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace korbex
