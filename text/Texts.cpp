/*
 * Holds the two-language text table and the text helpers the front ends share. LocalizedText picks
 * the Chinese or the English column by language id. ToUtf8 and FromUtf8 convert between UTF-16 and
 * UTF-8, replacing malformed input with U+FFFD. DisplayColumns, FitColumns and WrapWords measure
 * terminal width through MeasureCharacter, which counts East Asian wide characters as two columns.
 */
#include "text/Texts.h"

#include <algorithm>

namespace korbex {
namespace {

// Entries are in TextId order; the entry with hasEnglish false holds an empty English text, so
// LocalizedText gives an empty view for it in any language but Chinese.
constexpr TextEntry kTexts[kTextCount] = {
    {u"搜索", u"Search", true},
    {u"更新", u"Update", true},
    {u"正在更新固件,是否立即停止？", u"The new firmware is updating,and it is turned off", true},
    {u"文件类型中显示的内容", u"File type", true},
    {u"升级成功。", u"Updated successful!", true},
    {u"升级新固件", u"New firmware", true},
    {u"Korbex Update v2.16", u"Korbex Update v2.16", true},
    {u"固件更新失败", u"Firmware update failure", true},
    {u"正在搜索蓝牙设备", u"Searching for Bluetooth devices", true},
    {u"警告", u"warning", true},
    {u"打开蓝牙设备错误", u"Open bluetooth error", true},
    {u"固件更新失败,请将手柄工作在 BOOT 模式", u"Firmware update failure, please handle work in BOOT mode", true},
    {u"升级", u"Update", true},
    {u"请升级到最新版本", u"", false},
    {u"1. 将接收器连接到 PC。\r\n\r\n"
     u"2. 将手柄的模式开关移动到 2.4G 位置，按下 HOME 键开启手柄。\r\n\r\n"
     u"3. 按住手柄的 LB+RB+L3+R3+P1+P2 键 5 秒使接收器进入升级模式。\r\n\r\n"
     u"4. 点击 Update 按钮选择固件开始更新。",
     u"1. Connect the adapter to the PC.\r\n\r\n"
     u"2. Turn the mode switch to 2.4G mode, then press the Home button\r\n"
     u"   to turn on the controller.\r\n\r\n"
     u"3. Press and hold LB+RB+L3+R3+P1+P2 altogether for 5 seconds for\r\n"
     u"   the adapter to enter upgrade mode.\r\n\r\n"
     u"4. Click Update, choose the firmware you would like to\r\n"
     u"   install, and begin the update process.",
     true},
    {u"当前版本为:", u"current version is:", true},
    {u"1.", u"* If anything wrong. Hold START 8 seconds can reset controller. You can try to update firmware again",
     true},
};

}  // namespace

const TextEntry (&TextTable())[kTextCount] { return kTexts; }

std::u16string_view LocalizedText(TextId id, std::uint16_t languageId) {
  if (id < 0 || id >= kTextCount) return {};
  return languageId == kLanguageChineseSimplified ? kTexts[id].chinese : kTexts[id].english;
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  // One UTF-16 unit yields at most three UTF-8 bytes, and a surrogate pair yields four for its two
  // units, so this reserve is always enough.
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one is joined into one code point; D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t c) {
  // AppendUtf8 repeats the guard, so a direct caller gets the same replacement that ToUtf8
  // applies.
  if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two-byte form, for example U+00E9: 0xE9 >> 6 = 3 gives C3, and 0xE9 & 0x3F = 0x29 gives A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  // UTF-8 never yields more UTF-16 units than it has bytes, so the reserve covers the output.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= text.size();
      // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four.
      char32_t v = b & (0x7F >> len);
      for (std::size_t k = 1; ok && k < len; ++k) {
        auto cb = static_cast<unsigned char>(text[i + k]);
        ok = (cb & 0xC0) == 0x80;
        v = (v << 6) | (cb & 0x3F);
      }
      static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      // kMin refuses overlong forms, such as C0 80 decoding to 0 below 0x80, and the check also
      // refuses values past U+10FFFF and surrogates.
      if (ok && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        c = v;
      } else {
        // On failure only the lead byte is consumed and replaced, so the bytes after it are read
        // again as characters of their own.
        len = 1;
      }
    }
    i += len;
    // Code points past the BMP go back out as a high and low surrogate pair.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace {

// The character at text[i] (a lead byte): its length in bytes and columns.
void MeasureCharacter(std::string_view text, std::size_t i, std::size_t& bytes, std::size_t& columns) {
  const auto b = static_cast<unsigned char>(text[i]);
  // A continuation byte or a lead byte of F8 and above counts as one byte, so the scan always
  // advances.
  bytes = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the text is shortened, so no read goes past the end.
  if (i + bytes > text.size()) bytes = text.size() - i;
  // Continuation bytes are not checked here; the value only feeds the width test.
  char32_t c = bytes == 1 ? b : b & (0x7F >> bytes);
  for (std::size_t k = 1; k < bytes; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  // East Asian wide: Hangul Jamo, CJK punctuation to Yi, Hangul syllables, CJK
  // compatibility, fullwidth forms, and the planes of CJK extensions.
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                    (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
  columns = wide ? 2 : 1;
}

}  // namespace

std::size_t DisplayColumns(std::string_view utf8) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t bytes = 1, columns = 1;
    MeasureCharacter(utf8, i, bytes, columns);
    total += columns;
    i += bytes;
  }
  return total;
}

std::vector<std::string> WrapWords(std::string_view utf8, std::size_t columns) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t at = 0; at < utf8.size();) {
    // find gives npos when no space is left; min turns that into the text's end, and at then
    // passes size and the loop ends.
    const std::size_t space = std::min(utf8.find(' ', at), utf8.size());
    const std::string_view word = utf8.substr(at, space - at);
    at = space + 1;
    // Runs of spaces and leading spaces give empty words, which are skipped, so the output has
    // single spaces.
    if (word.empty()) continue;
    // A word moves to a new line only when the current line has text, so a word wider than columns
    // stands alone. With columns 10 and "ab cdef ghij": 2 + 1 + 4 = 7 fits, but 7 + 1 + 4 = 12
    // does not, so "ghij" starts the second line.
    if (!line.empty() && DisplayColumns(line) + 1 + DisplayColumns(word) > columns) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string_view FitColumns(std::string_view utf8, std::size_t columns) {
  std::size_t used = 0, i = 0;
  while (i < utf8.size()) {
    std::size_t bytes = 1, width = 1;
    MeasureCharacter(utf8, i, bytes, width);
    // A wide character that would pass the limit is left out whole; with columns 3 and two Chinese
    // characters, only the first (2 columns) is kept.
    if (used + width > columns) break;
    used += width;
    i += bytes;
  }
  return utf8.substr(0, i);
}

}  // namespace korbex
