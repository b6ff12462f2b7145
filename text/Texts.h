#pragma once
// The program's texts: the 17-entry table shown in two languages, and the fixed
// texts that stay the same whatever the language. Held as UTF-16 literals so they
// read correctly on every system and code page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korbex {

// Index into the text table, 0..16.
using TextId = int;

inline constexpr int kTextCount = 17;
inline constexpr std::uint16_t kLanguageChineseSimplified = 2052;
// String-table ids of the Windows program: Chinese 129 + i, English 238 + i.
inline constexpr unsigned kChineseStringBase = 129;
inline constexpr unsigned kEnglishStringBase = 238;

// Named uses of the table.
inline constexpr TextId kTextAskStop = 2;        // closing during an update
inline constexpr TextId kTextFileType = 3;       // file dialog filter label
inline constexpr TextId kTextTitle = 6;          // window caption, message box caption
inline constexpr TextId kTextBootMode = 11;      // loader does not answer
inline constexpr TextId kTextInstructions = 14;  // instructions label

struct TextEntry {
  std::u16string_view chinese;
  std::u16string_view english;  // empty where the program has no English string
  bool hasEnglish;
};

// The whole table, index = TextId.
const TextEntry (&TextTable())[kTextCount];

// The text of id in the language: 2052 gives Chinese, any other language English.
// An id outside the table or a missing text gives an empty string, never an error.
std::u16string_view LocalizedText(TextId id, std::uint16_t languageId);

// Fixed texts.
inline constexpr std::u16string_view kFileMismatch = u"文件不匹配";
inline constexpr std::u16string_view kLogOpenFile = u"打开文件\r\n";
inline constexpr std::u16string_view kLogOpenFileOk = u"打开文件成功\r\n";
inline constexpr std::u16string_view kLogReadCrc = u"读取crc\r\n";
inline constexpr std::u16string_view kResultLabelChinese = u"更新成功！";
inline constexpr std::u16string_view kUpdatedSuccessful = u"Updated successful!";
inline constexpr std::u16string_view kUpdatedFailed = u"Updated failed!";
inline constexpr std::u16string_view kUpdateButtonText = u"USB_Update";

// Texts of our own beyond the table, in both languages (chosen as the table's are).
struct OwnText {
  std::u16string_view chinese;
  std::u16string_view english;
  std::u16string_view In(std::uint16_t languageId) const {
    return languageId == kLanguageChineseSimplified ? chinese : english;
  }
};
// Why the dialog holds off shutdown, shown by the system to whoever shuts down.
inline constexpr OwnText kShutdownBlockReason = {u"正在更新接收器固件，请勿关机或拔出接收器。", u"Updating the adapter's firmware. Do not shut down or unplug it."};
// The operation log's line when the session ended under a running update (the log's
// lines are Chinese, whatever the language).
inline constexpr std::u16string_view kLogSessionEnded = u"系统结束会话，更新已停止\r\n";

// UTF-16 <-> UTF-8 for the console front end and traces. Unpaired surrogates
// become U+FFFD; invalid UTF-8 bytes become U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// Appends one code point as UTF-8 (U+FFFD for a surrogate or a value past U+10FFFF).
void AppendUtf8(std::string& out, char32_t codePoint);

// Columns a UTF-8 text takes on a terminal: two for an East Asian wide character
// (Chinese), one for any other (a byte that is no character too). Lines that are
// padded or cut to a width count these, not bytes.
std::size_t DisplayColumns(std::string_view utf8);
// The longest start of utf8 that takes at most columns columns, cut between
// characters, never inside one.
std::string_view FitColumns(std::string_view utf8, std::size_t columns);
// utf8 in lines of at most columns columns, broken at spaces (a word longer than a
// line stands alone on its own).
std::vector<std::string> WrapWords(std::string_view utf8, std::size_t columns);

}  // namespace korbex
