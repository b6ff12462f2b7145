// Why a file is refused, in words: the field at fault and a sentence naming both
// values, in English or Chinese. One table row per check.
#include <cstdio>

#include "text/Messages.h"
#include "text/Texts.h"
#include "update/FirmwareImage.h"

namespace korbex {
namespace {

// How a row prints its two numbers: Hex as "0x" with upper-case digits, Decimal as plain digits.
// None rows have texts with no number placeholders, so their values are never shown.
enum class Values { None, Decimal, Hex };

struct CheckText {
  FileCheck check;
  const char* field;  // stable: JSON and the English text
  // The Chinese field name is shown only inside the Chinese text, while field stays English in
  // both languages.
  const char* fieldChinese;
  // "{}" placeholders take the field, the actual value and the expected one, in order.
  const char* english;
  const char* chinese;
  // One choice for both actual and expected, except that Describe prints the expected erase unit
  // of the two unaligned checks in decimal.
  Values values;
};

// Shared by the three header rows, so those rows differ only in their field. Actual is the number
// of bytes read and expected is the header's offset, which CheckFileStructure gives as 0 for
// header 1.
constexpr char kHeaderShort[] = "{}: only {} of 28 bytes present at offset {}";
constexpr char kHeaderShortZh[] = "{}：只有 {} 字节（应为 28 字节），位于偏移 {}";
// Actual is where the section's data ends and expected is the file size. For example, 5000 against
// 4096 gives "data ends at offset 5000 but the file has only 4096 bytes".
constexpr char kOutside[] = "{}: data ends at offset {} but the file has only {} bytes (truncated?)";
constexpr char kOutsideZh[] = "{}：数据结束于偏移 {}，但文件只有 {} 字节（文件不完整？）";
constexpr char kModel[] = "{} (model code) is {}, must be {}";
constexpr char kModelZh[] = "{}（型号代码）为 {}，应为 {}";
// Actual is the loadAddress (hex) and expected is kBlockSize, 4096.
constexpr char kUnaligned[] = "{} {} is not a multiple of the erase unit {}";
constexpr char kUnalignedZh[] = "{} {} 不是擦除单位 {} 的整数倍";

// One row per FileCheck value from Ok through kLastFileCheck, found by a linear search, so the
// order of the rows does not matter.
constexpr CheckText kCheckTexts[] = {
    {FileCheck::Ok, "", "", "file fits", "文件合适", Values::None},
    {FileCheck::Header1Short, "section 1 header", "第 1 段头部", kHeaderShort, kHeaderShortZh, Values::Decimal},
    {FileCheck::Header2Short, "section 2 header", "第 2 段头部", kHeaderShort, kHeaderShortZh, Values::Decimal},
    {FileCheck::Header3Short, "section 3 header", "第 3 段头部", kHeaderShort, kHeaderShortZh, Values::Decimal},
    {FileCheck::FileMarkLow, "section 3 fileMark", "第 3 段 fileMark", "{} is {}, must be 0xE1 or more",
     "{} 为 {}，应不小于 0xE1", Values::Hex},
    {FileCheck::ModelCodeWrong, "section 1 pid", "第 1 段 pid", kModel, kModelZh, Values::Hex},
    {FileCheck::OffsetWraps, "section length", "段长度", "{}: the sections end at {}, beyond 32-bit file offsets",
     "{}：各段结束于 {}，超出 32 位文件偏移", Values::Decimal},
    {FileCheck::Section1OutsideFile, "section 1 length", "第 1 段长度", kOutside, kOutsideZh, Values::Decimal},
    {FileCheck::Section2OutsideFile, "section 2 length", "第 2 段长度", kOutside, kOutsideZh, Values::Decimal},
    {FileCheck::Section3OutsideFile, "section 3 length", "第 3 段长度", kOutside, kOutsideZh, Values::Decimal},
    {FileCheck::SectionShorterThanLoader, "section length", "段长度", "{} {} is shorter than the loader size {}",
     "{} {} 小于引导程序大小 {}", Values::Decimal},
    {FileCheck::AddressWraps, "section loadAddress", "段 loadAddress",
     "{}: the section's blocks end at device address {}, beyond 32-bit addresses",
     "{}：该段的块结束于设备地址 {}，超出 32 位地址", Values::Hex},
    {FileCheck::NothingToWrite, "section length", "段长度", "{}: the sections to write hold no data",
     "{}：要写入的段没有数据", Values::None},
    {FileCheck::Section2Unaligned, "section 2 loadAddress", "第 2 段 loadAddress", kUnaligned, kUnalignedZh,
     Values::Hex},
    {FileCheck::Section3Unaligned, "section 3 loadAddress", "第 3 段 loadAddress", kUnaligned, kUnalignedZh,
     Values::Hex},
    {FileCheck::SectionsOverlap, "section 2 loadAddress", "第 2 段 loadAddress",
     "{} {} lies inside section 1, which is written up to {}", "{} {} 位于第 1 段的写入范围内（第 1 段写到 {}）",
     Values::Hex},
};

// A value with no row falls back to the Ok row, which has the text "file fits" and an empty field.
const CheckText& TextOf(FileCheck check) {
  for (const auto& t : kCheckTexts)
    if (t.check == check) return t;
  return kCheckTexts[0];
}

// 24 bytes holds the longest result: 20 decimal digits plus the terminator, or "0x" plus 16 hex
// digits plus the terminator. For example, 4096 gives "4096" as Decimal or "0x1000" as Hex.
std::string Number(std::uint64_t v, Values how) {
  char buf[24];
  if (how == Values::Hex) {
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  }
  return buf;
}

// Only Simplified Chinese selects the Chinese texts; any other language code gets English.
bool Chinese(std::uint16_t language) { return language == kLanguageChineseSimplified; }

}  // namespace

const char* FileCheckResult::field() const { return TextOf(check).field; }

// Example: {Section2Unaligned, 0x10080, 4096} in English gives "section 2 loadAddress 0x10080 is
// not a multiple of the erase unit 4096", because the expected value is printed in decimal.
std::string FileCheckResult::Describe(std::uint16_t language) const {
  const CheckText& t = TextOf(check);
  // The erase unit of an unaligned address reads better in decimal (4096).
  const Values expectedAs =
      check == FileCheck::Section2Unaligned || check == FileCheck::Section3Unaligned ? Values::Decimal : t.values;
  return Format(Chinese(language) ? t.chinese : t.english,
                {Chinese(language) ? t.fieldChinese : t.field, Number(actual, t.values), Number(expected, expectedAs)});
}

// English returns the same text as WrittenSetName, so the person-facing English matches the JSON
// name.
std::string WrittenSetText(WrittenSet set, std::uint16_t language) {
  if (!Chinese(language)) return WrittenSetName(set);
  return set == WrittenSet::Section3 ? "第 3 段" : "第 1、2 段";
}

// Example: NothingToWrite for Section3 in English gives "written set section 3: section length:
// the sections to write hold no data". Refusals shared by both sets get no prefix.
std::string DescribeRefusal(const FileCheckResult& check, WrittenSet set, std::uint16_t language) {
  if (!DependsOnWrittenSet(check.check)) return check.Describe(language);
  return Format(Chinese(language) ? "写入集 {}：{}" : "written set {}: {}",
                {WrittenSetText(set, language), check.Describe(language)});
}

}  // namespace korbex
