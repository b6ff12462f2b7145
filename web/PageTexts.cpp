/*
 * Turns named page texts into UTF-8 strings in the page's language, and the whole set into one
 * JSON object. Texts only the page says live in kPageRows with both languages side by side. Texts
 * shared with the command line (kReusedRows) and language-independent texts (kFixedRows) are
 * stored by reference, so the page says them exactly as the other front ends do. PageText looks up
 * one page row and fills its placeholders. PageTextsJson walks every table once and relies on
 * JsonString for escaping.
 */
#include "web/PageTexts.h"

#include <cstdio>

#include "text/Messages.h"
#include "text/Texts.h"

namespace korbex::web {
namespace {

// One page-only text: name is both the PageText key and the JSON key; english and chinese are
// UTF-8 templates whose "{}" placeholders Format fills in order, so both columns of a row need the
// same number of them.
struct PageRow {
  const char* name;
  const char* english;
  const char* chinese;
};

// What only the page says.
constexpr PageRow kPageRows[] = {
    {"connect", "Connect adapter", "连接接收器"},
    {"reconnect", "Reconnect", "重新连接"},
    {"chooseFile", "Firmware file (.dat)", "固件文件（.dat）"},
    {"dropHere", "or drop the .dat file here", "或将 .dat 文件拖放到此处"},
    {"confirmOk", "OK", "确定"},
    {"confirmCancel", "Cancel", "取消"},
    {"logTitle", "Operation log (1.txt)", "操作日志（1.txt）"},
    {"logDownload", "Download 1.txt", "下载 1.txt"},
    {"licenceLink", "MIT licence", "MIT 许可证"},
    {"noticesLink", "Third-party notices", "第三方声明"},
    {"noAdapterOpen", "no adapter open: plug it in and press Connect adapter",
     "未打开接收器：请插入接收器并点击“连接接收器”"},
    {"adapterOpen", "adapter open: {}", "已打开接收器：{}"},
    {"adapterUnplugged", "the adapter was unplugged", "接收器已拔出"},
    {"cannotOpen",
     "cannot open the adapter ({}) — on Linux install packaging/linux/70-korbex-adapter.rules (the .deb installs "
     "it), then plug the adapter in again",
     "无法打开接收器（{}）— 在 Linux 上请安装 packaging/linux/70-korbex-adapter.rules（.deb "
     "会安装它），然后重新插入接收器"},
    {"notBack",
     "the adapter did not come back within {} s — press Reconnect and choose it (the update itself was verified)",
     "接收器在 {} 秒内没有重新出现 — 请点击“重新连接”并选择它（固件本身已校验）"},
    {"progressBlock", "section {} · block {} of {}", "第 {} 段 · 第 {} 块，共 {} 块"},
    {"noFile", "no firmware file chosen", "未选择固件文件"},
    {"readingFile", "cannot read the file", "无法读取文件"},
    {"unsupported",
     "This browser cannot reach USB devices (WebHID is missing, or the page is not on https or localhost). Use "
     "Chrome, Edge or Opera on Windows, macOS, Linux or ChromeOS, and open the page over https or from localhost.",
     "此浏览器无法访问 USB 设备（缺少 WebHID，或页面不是通过 https 或 localhost 打开）。请在 Windows、macOS、Linux "
     "或 ChromeOS 上使用 Chrome、Edge 或 Opera，并通过 https 或 localhost 打开本页。"},
    {"firmwareLabel", "firmware in the file: {}", "文件中的固件：{}"},
    // The fixed "文件不匹配" first; on the English page followed by what it means.
    {"refusedVerdict", "{} (the file does not match): {}", "{}：{}"},
    {"fileTooLarge", "File too large (more than {} MiB)", "文件过大（超过 {} MiB）"},
    {"oneFileAtATime", "one file at a time: drop or choose a single .dat file",
     "一次只能使用一个文件：请拖放或选择单个 .dat 文件"},
    {"keepPlugged", "Keep the adapter plugged in and this page open until the update has ended.",
     "更新结束前，请保持接收器插入，并保持本页面打开。"},
    {"progressLabel", "Update progress", "更新进度"},
    {"announceWrite", "writing section {}: {} %", "正在写入第 {} 段：{}%"},
    {"announceCheck", "checking section {}", "正在校验第 {} 段"},
    {"versionPlan", "adapter {} → {}", "接收器 {} → {}"},
    // A vendor's page: the manifest and the firmware it names.
    {"manifestTitle", "Firmware offered by this page", "本页提供的固件"},
    {"manifestEntry", "{} — version {}", "{} — 版本 {}"},
    {"manifestReading", "reading the manifest {}…", "正在读取清单 {}…"},
    {"manifestDownloading", "downloading {}…", "正在下载 {}…"},
    {"manifestOtherOrigin",
     "manifest refused: {} is not on this page's site ({}); a page reads only its own site's manifests",
     "已拒绝清单：{} 不在本页所在的站点（{}）；本页只读取同一站点的清单"},
    {"manifestUnreadable", "cannot read the manifest {}: {}", "无法读取清单 {}：{}"},
    {"manifestInvalid", "the manifest {} is not valid: {}", "清单 {} 无效：{}"},
    {"manifestNoAnswer", "no answer, or it was sent on to another site", "没有应答，或被转到了其他站点"},
    {"manifestDownloaded", "downloaded from {}", "已从 {} 下载"},
    {"manifestNotJson", "it is not JSON", "不是 JSON 格式"},
    {"manifestNoEntry", "\"firmware\" holds no entry", "\"firmware\" 中没有条目"},
    {"manifestNoFile", "the entry has no \"file\"", "条目缺少 \"file\""},
    {"manifestBadDigest", "\"sha256\" must be 64 hexadecimal digits", "\"sha256\" 必须是 64 位十六进制数"},
    {"manifestBadAddress", "the firmware address {} is neither http nor https", "固件地址 {} 既不是 http 也不是 https"},
    {"firmwareUnreachable", "cannot download {}: {}", "无法下载 {}：{}"},
    {"httpStatus", "the server answered {}", "服务器返回 {}"},
    {"noAnswer", "no answer, or the server does not let this page read it (CORS)",
     "没有应答，或服务器不允许本页读取（CORS）"},
    {"stalled", "no data for {} s", "{} 秒内没有收到数据"},
    {"digestMismatch", "SHA-256 differs: the file has {}, the manifest expects {}",
     "SHA-256 不一致：文件为 {}，清单要求 {}"},
};

// Command-line messages the page says the same way.
struct ReusedRow {
  // The text is fetched with Text(id, language) each time the JSON is built, so a change to the
  // command-line message table changes the page too.
  const char* name;
  Msg id;
};
constexpr ReusedRow kReusedRows[] = {
    {"adapterGone", Msg::AdapterGone},       {"fileAccepted", Msg::FileAccepted},
    {"fileRefused", Msg::FileRefused},       {"cannotOpenFile", Msg::CannotOpenFile},
    {"versionNoReply", Msg::VersionNoReply}, {"waitingForRestart", Msg::WaitingForRestart},
    {"adapterBack", Msg::AdapterBack},       {"cancelled", Msg::Cancelled},
    {"loaderSilent", Msg::LoaderSilent},
};

// Texts that stay the same whatever the language.
struct FixedRow {
  // Stored as UTF-16 and turned into UTF-8 by ToUtf8 only when the JSON is built.
  const char* name;
  std::u16string_view text;
};
constexpr FixedRow kFixedRows[] = {
    {"updatedSuccessful", kUpdatedSuccessful},
    {"updatedFailed", kUpdatedFailed},
    {"fileMismatch", kFileMismatch},
};

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast keeps UTF-8 lead and continuation bytes, which are negative where char is
        // signed, from being taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          // Eight bytes hold the six characters of the escape and the terminating NUL.
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A linear scan of kPageRows; the first row whose name matches wins. Only
// kLanguageChineseSimplified picks the Chinese column, and every other language id gets English.
// An unknown name returns an empty string without formatting anything.
std::string PageText(const char* name, std::uint16_t language, std::initializer_list<std::string_view> args) {
  for (const auto& row : kPageRows) {
    // Comparing as string_view compares the characters, not the pointers, so any NUL-terminated
    // name matches its row.
    if (std::string_view(row.name) == name) {
      return Format(language == kLanguageChineseSimplified ? row.chinese : row.english, args);
    }
  }
  return {};
}

// Emits the page rows, then the reused messages, then the fixed texts, then the text table, each
// as "name":"text".
std::string PageTextsJson(std::uint16_t language) {
  std::string out = "{";
  auto add = [&](std::string_view name, std::string_view text) {
    // A size above 1 means something already follows the opening brace, so every entry but the
    // first is preceded by a comma.
    if (out.size() > 1) out += ",";
    out += JsonString(name) + ":" + JsonString(text);
  };
  for (const auto& row : kPageRows) add(row.name, language == kLanguageChineseSimplified ? row.chinese : row.english);
  for (const auto& row : kReusedRows) add(row.name, Text(row.id, language));
  for (const auto& row : kFixedRows) add(row.name, ToUtf8(row.text));
  // The keys run from table0 to table(kTextCount-1); with 17 entries, that is table0 to table16.
  for (int i = 0; i < kTextCount; ++i) add("table" + std::to_string(i), ToUtf8(LocalizedText(i, language)));
  return out + "}";
}

}  // namespace korbex::web
