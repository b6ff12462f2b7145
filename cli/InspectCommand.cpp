// korbex-update inspect FILE: the file's section headers, what each kind of adapter
// would be sent from it, and the verdict; touches no adapter.
#include <cstdio>

#include "cli/Commands.h"
#include "cli/Connect.h"
#include "cli/ExitCodes.h"
#include "cli/JsonViews.h"
#include "text/Messages.h"
#include "text/Texts.h"
#include "update/UpdateEngine.h"

namespace korbex::cli {

using nlohmann::json;

// Prints the three section headers, what each kind of adapter would get, and the verdict. The file
// is checked with both flags false.
int RunInspect(Tool& tool, const std::string& file) {
  Output& out = tool.out;
  const std::uint16_t language = out.Language();
  OpenedFile f;
  out.Doc()["file"] = {{"path", file}};
  OpenAndCheckFile(tool, file, f, false, false);
  if (!f.opened) return kExitFileRefused;  // could not be opened at all; already reported
  json& doc = out.Doc();
  doc["file"]["size"] = f.image.Size();
  out.Info(Text(Msg::FileLine, language, {file, std::to_string(f.image.Size())}));

  // The three headers and their byte counts are indexed together, section i+1 at index i.
  const qv_firmware_header* headers[3] = {&f.headers.h1, &f.headers.h2, &f.headers.h3};
  const std::size_t read[3] = {f.headers.h1Read, f.headers.h2Read, f.headers.h3Read};
  json sections = json::array();
  out.Result(Text(Msg::SectionTableHeader, language));
  for (int i = 0; i < 3; ++i) {
    // A header shorter than kHeaderSize is shown as missing with the bytes read, and its JSON
    // entry holds only headerBytes.
    if (read[i] < kHeaderSize) {
      out.Result(std::to_string(i + 1) + "        " + Text(Msg::HeaderMissing, language, {std::to_string(read[i])}));
      sections.push_back({{"section", i + 1}, {"headerBytes", read[i]}});
      continue;
    }
    const auto& h = *headers[i];
    char row[160];
    // Columns: section, version, beta in hex, load address, length, and the pid shown as the model
    // code.
    std::snprintf(row, sizeof row, "%-8d %-8u %-5x 0x%08x    %-10u  0x%04x", i + 1, h.version(), h.beta(),
                  h.loadAddress(), h.length(), h.pid());
    out.Result(row);
    sections.push_back({{"section", i + 1},
                        {"version", h.version()},
                        {"beta", h.beta()},
                        {"loadAddress", h.loadAddress()},
                        {"length", h.length()},
                        {"modelCode", h.pid()}});
  }
  doc["sections"] = sections;
  // The file mark comes from the third header, so it is shown only when that header is complete.
  if (read[2] >= kHeaderSize) {
    out.Result(Text(Msg::FileMarkLine, language, {Hex(f.headers.h3.fileMark(), 2)}));
    doc["fileMark"] = f.headers.h3.fileMark();
  }

  // What each kind of adapter would get from this file; the loader size is the
  // adapter's, so lengths here count the loader part too.
  if (read[2] >= kHeaderSize) {
    // The sum is in 64 bits, so two 32-bit lengths cannot wrap: 0xFFFFFFFF + 1 gives 0x100000000.
    const std::uint64_t set12 = std::uint64_t{f.headers.h1.length()} + f.headers.h2.length();
    const std::uint32_t set3 = f.headers.h3.length();
    json sets = json::array();
    // i indexes both kWrittenSets and f.verdict.sets. Zero bytes means the set is empty and no
    // confirmation text is made.
    auto setLine = [&](int i, Msg adapters, std::uint64_t bytes, bool single) {
      const WrittenSet set = kWrittenSets[i];
      const FileCheckResult& verdict = f.verdict.sets[i];
      const std::string confirm = bytes ? Utf8(ConfirmationText(f.headers, single)) : std::string();
      out.Result(Text(Msg::WrittenSetLine, language,
                      {WrittenSetText(set, language), Text(adapters, language),
                       bytes ? Text(Msg::WrittenSetBytes, language, {std::to_string(bytes), confirm})
                             : Text(Msg::WrittenSetEmpty, language)}) +
                 (verdict.ok() ? std::string() : Text(Msg::WrittenSetRefused, language, {verdict.Describe(language)})));
      sets.push_back({{"set", WrittenSetName(set)},
                      {"adapters", Text(adapters, 1033)},
                      {"bytes", bytes},
                      {"confirmation", confirm},
                      {"verdict", FileCheckJson(verdict)}});
    };
    // Two-number adapters are sent sections 1 and 2, single-number adapters section 3.
    setLine(0, Msg::TwoNumberAdapters, set12, false);
    setLine(1, Msg::SingleNumberAdapters, set3, true);
    doc["writtenSets"] = sets;
  }

  doc["verdict"] = FileCheckJson(f.verdict.check);
  if (f.verdict.check.ok()) {
    out.Outcome(Text(Msg::VerdictLine, language, {Text(Msg::FileAccepted, language)}), true);
    return kExitOk;
  }
  // The refused set is named only when the failed check depends on which set is written.
  if (DependsOnWrittenSet(f.verdict.check.check)) doc["verdict"]["writtenSet"] = WrittenSetName(f.verdict.refusedSet);
  const std::string refused = Text(Msg::FileRefused, language, {Utf8(kFileMismatch), RefusalReason(f, language)});
  out.Outcome(Text(Msg::VerdictLine, language, {refused}), false);
  out.Error(kExitFileRefused, refused);
  return kExitFileRefused;
}

}  // namespace korbex::cli
