// The engine's entry points for the page (ccall/cwrap). Every call that returns text
// returns UTF-8 (JSON where it says so) in one buffer, valid until the next such call.
// Calls that reach the adapter suspend (Asyncify) and must be made with {async: true};
// the page makes one call at a time.
#include <emscripten.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hid/DeviceFamily.h"
#include "identity/VersionQuery.h"
#include "protocol/BootProtocol.h"
#include "text/Messages.h"
#include "text/OperationLog.h"
#include "text/Texts.h"
#include "update/FirmwareImage.h"
#include "update/UpdateEngine.h"
#include "update/UpdateReport.h"
#include "web/PageTexts.h"
#include "web/WebHidChannel.h"

namespace korbex::web {
namespace {

// What the engine tells the page, through Module.kxHost.
// JavaScript inside: clang-format would break it.
// clang-format off
// announce: a milestone for the page's live region, or null.
EM_JS(void, JsProgress, (int position, const char* text, const char* announce),
      { Module['kxHost'].onProgress(position, text ? UTF8ToString(text) : "", announce ? UTF8ToString(announce) : null); });
EM_JS(void, JsLog, (const std::uint8_t* bytes, int size),
      { Module['kxHost'].onLog(HEAPU8.slice(bytes, bytes + size)); });
// The page's confirmation dialog; resolves to true for OK.
EM_ASYNC_JS(int, JsConfirm, (const char* text), {
  const ok = await Module['kxHost'].confirm(UTF8ToString(text));
  return ok ? 1 : 0;
});
// clang-format on

// The operation log "1.txt" in memory: the page shows it and saves it as the file.
std::vector<std::uint8_t> logBytes;

class PageLogFile final : public OutputFile {
 public:
  PageLogFile() { logBytes.clear(); }
  bool Write(const void* data, std::size_t size) override {
    const auto* b = static_cast<const std::uint8_t*>(data);
    logBytes.insert(logBytes.end(), b, b + size);
    JsLog(logBytes.data(), static_cast<int>(logBytes.size()));
    return true;
  }
};

// Everything one page holds for its life, as the dialog holds it for the process's.
struct PageEngine {
  WebHidChannel channel;
  WebClock clock;
  BootLink link{channel, clock};
  DeviceFamily family;
  UpdateSession session;
  std::u16string caption;  // the window caption after the last connect
  FirmwareFile firmware;   // the file of the update: loaded again from file for each run
  OperationLog log;
  std::vector<std::uint8_t> file;  // the chosen file's bytes, as judged
  bool fileAccepted = false;
  std::uint16_t language = 1033;
};

PageEngine& Page() {
  static PageEngine page;
  return page;
}

std::string Utf8(std::u16string_view text) { return ToUtf8(text); }

// The page's side of a run: the bar, the block text, the confirmation, the log. The
// block text changes with every block, too often for a screen reader; milestones go
// to the page's live region instead: each section's write and check, and every
// quarter of the bar.
class PageListener final : public UpdateListener {
 public:
  PageListener(std::uint16_t language, OperationLog& log) : language_(language), log_(log) {}

  bool ConfirmFirmware(std::u16string_view text) override { return JsConfirm(Utf8(text).c_str()) != 0; }

  void OnUpdateEvent(const UpdateEvent& e) override {
    using K = UpdateEvent::Kind;
    switch (e.kind) {
      case K::Phase:
        if (e.phase == UpdatePhase::WritePass) {
          writing_ = e.section;
          Show(WriteMilestone());
        } else if (e.phase == UpdatePhase::CheckPass) {
          Show(PageText("announceCheck", language_, {std::to_string(e.section)}));
        }
        return;
      case K::Progress:
        position_ = e.progress;
        if (position_ / kAnnouncedStep > announcedStep_) {
          announcedStep_ = position_ / kAnnouncedStep;
          Show(WriteMilestone());
        } else {
          Show();
        }
        return;
      case K::BlockSkipped:
      case K::BlockWritten:
      case K::BlockVerified:
        block_ = PageText("progressBlock", language_,
                          {std::to_string(e.section), std::to_string(e.block + 1), std::to_string(e.blockCount)});
        Show();
        return;
      case K::LogLine:
        log_.AppendLog(e.logLine);
        return;
      default:
        return;
    }
  }

 private:
  static constexpr std::uint32_t kAnnouncedStep = 25;  // percent

  std::string WriteMilestone() const {
    return PageText("announceWrite", language_, {std::to_string(writing_), std::to_string(position_)});
  }
  void Show(const std::string& announce = {}) {
    JsProgress(static_cast<int>(position_), block_.c_str(), announce.empty() ? nullptr : announce.c_str());
  }

  std::uint16_t language_;
  OperationLog& log_;
  std::uint32_t position_ = 0;
  std::uint32_t announcedStep_ = 0;
  int writing_ = 0;
  std::string block_;
};

// "文件不匹配" and why, in the language (on the English page with what it means).
std::string RefusedText(const FileCheckResult& check, WrittenSet set, std::uint16_t language) {
  return PageText("refusedVerdict", language, {Utf8(kFileMismatch), DescribeRefusal(check, set, language)});
}

std::string returned;

const char* Return(std::string text) {
  returned = std::move(text);
  return returned.c_str();
}

}  // namespace
}  // namespace korbex::web

using namespace korbex;
using namespace korbex::web;

extern "C" {

// The page's language: 2052 (Chinese) or any other id (English).
EMSCRIPTEN_KEEPALIVE void kx_set_language(int language) { Page().language = static_cast<std::uint16_t>(language); }

// Every text the page shows, as a JSON object {name: text} in the page's language.
EMSCRIPTEN_KEEPALIVE const char* kx_texts() { return Return(PageTextsJson(Page().language)); }

// Entry index (0..16) of the text table in the language (2052 Chinese, else English).
EMSCRIPTEN_KEEPALIVE const char* kx_text(int index, int language) {
  return Return(ToUtf8(LocalizedText(index, static_cast<std::uint16_t>(language))));
}

// Takes the chosen file's bytes and judges them as inspect does: JSON {accepted,
// verdict (the words, in the page's language), reason, check (the field at fault),
// firmware and firmwareSingle (the confirmation text for sections 1 and 2, and for
// section 3 alone), size}.
EMSCRIPTEN_KEEPALIVE const char* kx_check_file(const std::uint8_t* data, int size) {
  PageEngine& p = Page();
  p.file.assign(data, data + (size > 0 ? size : 0));
  FirmwareFile f;
  if (!LoadFirmware(std::make_unique<MemoryFirmwareSource>(p.file), f)) {
    p.fileAccepted = false;
    return Return("{\"accepted\":false,\"verdict\":" + JsonString(PageText("readingFile", p.language)) + "}");
  }
  const FileVerdict& verdict = f.verdict;
  p.fileAccepted = verdict.check.ok();
  std::string json = "{\"accepted\":" + std::string(p.fileAccepted ? "true" : "false");
  if (p.fileAccepted) {
    json += ",\"verdict\":" + JsonString(Text(Msg::FileAccepted, p.language));
    json += ",\"firmware\":" + JsonString(Utf8(ConfirmationText(f.headers, false)));
    // What the confirmation shows for an adapter whose version is a single number.
    json += ",\"firmwareSingle\":" + JsonString(Utf8(ConfirmationText(f.headers, true)));
  } else {
    const std::string reason = DescribeRefusal(verdict.check, verdict.refusedSet, p.language);
    json += ",\"verdict\":" + JsonString(RefusedText(verdict.check, verdict.refusedSet, p.language));
    json += ",\"reason\":" + JsonString(reason) + ",\"check\":" + JsonString(verdict.check.field());
  }
  json += ",\"size\":" + std::to_string(f.image.Size()) + "}";
  return Return(json);
}

// Forgets the file: the next update refuses before any report, as for no file at all.
// For a file the page refused itself (several dropped, too large, a digest that
// differs from its manifest's).
EMSCRIPTEN_KEEPALIVE void kx_clear_file() {
  Page().file.clear();
  Page().fileAccepted = false;
}

// The largest firmware file any program takes, in bytes.
EMSCRIPTEN_KEEPALIVE double kx_max_file_size() { return static_cast<double>(kMaxFirmwareFileSize); }

// The page has opened an adapter (vendor, product) and set kxHost.device: the family
// decision, and for a TwoStage adapter the version query. May suspend. JSON {family,
// twoStage, versionRead, singleNumber (the update writes section 3 alone), caption (the
// window caption without its line feed), version}.
EMSCRIPTEN_KEEPALIVE const char* kx_connect(int vendor, int product) {
  PageEngine& p = Page();
  std::string json = "{";
  if (!IsSupportedDevice(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product))) {
    return Return("{\"family\":\"\"}");
  }
  ApplyFamilyMatch(p.family, static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product),
                   p.session.updateRunning != 0);
  std::u16string title(LocalizedText(kTextTitle, p.language));
  p.caption = title;
  bool read = false;
  if (p.family.TwoStage && p.session.updateRunning == 0) {
    p.session.deviceVersion = kVersionNotRead;
    read = QueryTwoStageVersion(p.link, p.session, title, p.caption) == VersionQueryResult::Read;
  }
  const AdapterIdentity adapter = IdentifyAdapter(p.family, p.session, p.caption);
  // The device is named by its ids, as the command-line tool names it; the flags (which
  // may hold TwoStage from an earlier sighting) decide the update, as in the dialog.
  json +=
      "\"family\":" + JsonString(FamilyName(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product)));
  json += ",\"twoStage\":" + std::string(p.family.TwoStage ? "true" : "false");
  json += ",\"versionRead\":" + std::string(read ? "true" : "false");
  json += ",\"singleNumber\":" + std::string(read && p.session.singleNumberVersion != 0 ? "true" : "false");
  json += ",\"caption\":" + JsonString(Utf8(adapter.caption));
  json += ",\"version\":" + JsonString(read ? adapter.VersionText() : std::string()) + "}";
  return Return(json);
}

// The update of the open adapter with the judged file, as the dialog's update button
// runs it: the log's first lines, header 1, then the worker. May suspend (the
// confirmation, every exchange). JSON {ending, cause (name), result (the engine's last
// message), causeText (the cause in words; empty on success)}.
EMSCRIPTEN_KEEPALIVE const char* kx_update() {
  PageEngine& p = Page();
  PageListener listener(p.language, p.log);
  p.log.Close();
  p.log.Create(std::make_unique<PageLogFile>());
  LoadFirmware(std::make_unique<MemoryFirmwareSource>(p.file), p.firmware);
  UpdateOutcome outcome;
  outcome.ending = UpdateEnding::FileRefused;
  // A file without a whole header 1 is left to the engine, which refuses it as the
  // dialog's update command does: "文件不匹配" in the log and as the result.
  if (StartUpdateLog(p.log, p.firmware) != UpdateLogStart::FileNotOpened) {
    const AdapterIdentity adapter = IdentifyAdapter(p.family, p.session, p.caption);
    p.session.updateRunning = 1;
    outcome = RunFlashLoaderUpdate({p.link, p.firmware, adapter, listener, nullptr});
    p.session.updateRunning = 0;
    if (!KeepsWrittenSet(outcome.ending)) p.session.singleNumberVersion = 0;
  }
  const bool success = outcome.ending == UpdateEnding::Success;
  std::string cause = DescribeFailure(outcome, p.language);
  // A refused file is said as the page says a refused file it judged itself.
  if (outcome.ending == UpdateEnding::FileRefused && !outcome.adapterGone) {
    cause = RefusedText(outcome.fileCheck, outcome.writtenSet, p.language);
  }
  std::string json = "{\"ending\":" + JsonString(UpdateEndingName(outcome.ending));
  json += ",\"cause\":" + JsonString(OutcomeCauseName(outcome));
  json += ",\"result\":" + JsonString(Utf8(ResultText(outcome, p.language)));
  json += ",\"causeText\":" + JsonString(success ? std::string() : cause);
  json += ",\"adapterGone\":" + std::string(outcome.adapterGone ? "true" : "false") + "}";
  return Return(json);
}

// The operation log as 1.txt holds it (UTF-16LE with BOM).
EMSCRIPTEN_KEEPALIVE const std::uint8_t* kx_log_data() { return logBytes.data(); }
EMSCRIPTEN_KEEPALIVE int kx_log_size() { return static_cast<int>(logBytes.size()); }

}  // extern "C"
