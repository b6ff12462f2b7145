/*
 * Table-driven checks of which texts ParseNumberText and ParseNumberList accept under each
 * NumberForm and an upper limit. The expected values show that the whole text must be the number,
 * with no sign, space, exponent or trailing character. Only DecimalOrHex takes a 0x or 0X prefix,
 * and it needs at least one digit after it. ParseNumberList applies the same rule to each
 * comma-separated item.
 */
#include "text/Numbers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korbex {
namespace {

TEST(Numbers, WholeTextInItsFormUpToTheLimit) {
  // The limit is inclusive: 4294967295 and 0xFFFFFFFF are accepted, while 4294967296 and
  // 0x100000000 are refused, as is a number too long for 64 bits.
  constexpr std::uint64_t kLimit = 0xFFFFFFFF;
  const struct {
    const char* text;
    std::optional<std::uint64_t> decimal;  // nothing: refused
    std::optional<std::uint64_t> decimalOrHex;
  } cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"4294967295", kLimit, kLimit},
      {"4294967296", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},  // beyond 64 bits
      {"0x10", std::nullopt, 16},
      {"0X1f", std::nullopt, 31},
      {"0xFFFFFFFF", std::nullopt, kLimit},
      {"0x100000000", std::nullopt, std::nullopt},
      {"0x", std::nullopt, std::nullopt},
      {"0x0x1", std::nullopt, std::nullopt},
      {"x10", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x-1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(ParseNumberText(c.text, kLimit, NumberForm::Decimal), c.decimal);
    EXPECT_EQ(ParseNumberText(c.text, kLimit, NumberForm::DecimalOrHex), c.decimalOrHex);
  }
  // Other limits follow the same rule: 86400 parses against 86400 and 86401 does not, and 0x100
  // (256) is refused against 0xFF.
  EXPECT_EQ(ParseNumberText("86400", 86400, NumberForm::Decimal), 86400u);
  EXPECT_EQ(ParseNumberText("86401", 86400, NumberForm::Decimal), std::nullopt);
  EXPECT_EQ(ParseNumberText("0x100", 0xFF, NumberForm::DecimalOrHex), std::nullopt);
}

TEST(Numbers, CommaSeparatedList) {
  using List = std::optional<std::vector<std::uint64_t>>;
  // A list is refused whole if any item is empty, spaced, not a number or over the limit, so a
  // leading or trailing comma fails; text with no comma is a list of one.
  const struct {
    const char* text;
    List list;
  } cases[] = {
      {"5000,4096,100", List{{5000, 4096, 100}}},
      {"0x1000,0X10,7", List{{0x1000, 0x10, 7}}},
      {"12", List{{12}}},
      {"1,2", List{{1, 2}}},
      {"1,,2", std::nullopt},
      {"1,2,", std::nullopt},
      {",1", std::nullopt},
      {"", std::nullopt},
      {"1, 2", std::nullopt},
      {"1,abc", std::nullopt},
      {"1,4294967296", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(ParseNumberList(c.text, 0xFFFFFFFF, NumberForm::DecimalOrHex), c.list);
  }
  // The form applies to every item, so a hex item makes a Decimal list fail.
  EXPECT_EQ(ParseNumberList("1,0x2", 9, NumberForm::Decimal), std::nullopt) << "each number in the list's form";
}

}  // namespace
}  // namespace korbex
