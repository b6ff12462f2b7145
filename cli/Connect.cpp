// The shared connect-and-open step of the adapter commands (cli/Connect.h).
#include "cli/Connect.h"

#include "cli/ExitCodes.h"
#include "cli/JsonViews.h"
#include "identity/VersionQuery.h"
#include "text/Messages.h"
#include "text/Texts.h"

namespace korbex::cli {

using nlohmann::json;

std::string RefusalReason(const OpenedFile& f, std::uint16_t language) {
  return DescribeRefusal(f.verdict.check, f.verdict.refusedSet, language);
}

// Opens the file and judges it for both written sets (CheckFirmwareFile). Which set an
// adapter takes is known only once it is identified (a TwoStage adapter tells it in
// its version reply, as it does to the dialog at connect), so with setKnownLater a
// refusal that depends on the set is left to RefuseForWrittenSet; every other refusal
// is made here, before any adapter is touched. Returns kExitOk, or kExitFileRefused
// after reporting why (when reportRefusal).
int OpenAndCheckFile(Tool& tool, const std::string& file, OpenedFile& f, bool reportRefusal, bool setKnownLater) {
  Output& out = tool.out;
  std::error_code ec;
  auto source = OpenFirmwareFile(PathFromUtf8(file), ec);
  if (!source) {
    out.Error(kExitFileRefused,
              Text(Msg::CannotOpenFile, out.Language(),
                   {file, ec ? SystemErrorText(ec, out.Language()) : Text(Msg::CannotReadWhole, out.Language())}));
    return kExitFileRefused;
  }
  // The file is read whole here, once; a file that cannot be is refused before any report.
  if (!LoadFirmware(std::move(source), f)) {
    out.Error(kExitFileRefused,
              Text(Msg::CannotOpenFile, out.Language(), {file, Text(Msg::CannotReadWhole, out.Language())}));
    return kExitFileRefused;
  }
  // The digest pins the very bytes read, whatever the file's headers say.
  if (const auto& wanted = tool.options.sha256) {
    const auto& bytes = f.image.Bytes();
    const Sha256Digest actual = Sha256(bytes.data(), bytes.size());
    if (actual != *wanted) {
      out.Error(kExitFileRefused,
                Text(Msg::FileDigestDiffers, out.Language(), {file, Sha256Hex(actual), Sha256Hex(*wanted)}));
      return kExitFileRefused;
    }
  }
  const FileCheckResult& check = f.verdict.check;
  if (check.ok() || (setKnownLater && DependsOnWrittenSet(check.check))) return kExitOk;
  if (reportRefusal) {
    out.Error(kExitFileRefused,
              Text(Msg::FileRefused, out.Language(), {Utf8(kFileMismatch), RefusalReason(f, out.Language())}));
  }
  return kExitFileRefused;
}

// The verdict for the set this adapter takes: the same one the dialog's update reaches,
// given before any loader command.
int RefuseForWrittenSet(Tool& tool, const OpenedFile& f, WrittenSet set) {
  const FileCheckResult& check = f.VerdictFor(set);
  if (check.ok()) return kExitOk;
  tool.out.Error(kExitFileRefused,
                 Text(Msg::FileRefused, tool.out.Language(),
                      {Utf8(kFileMismatch), DescribeRefusal(check, set, tool.out.Language())}));
  return kExitFileRefused;
}

// --- adapters ------------------------------------------------------------------

std::unique_ptr<AdapterBackend> MakeBackend(Tool& tool, const FirmwareHeaders* headers) {
  if (tool.options.simulated.Empty()) return MakeHardwareBackend();
  return MakeSimulatedBackend(tool.options.simulated, headers);
}

int OpenEntry(Tool& tool, AdapterBackend& backend, const AdapterEntry& entry, Connection& c) {
  Output& out = tool.out;
  OpenStatus status = OpenStatus::Failed;
  std::string message;
  c.device = backend.Open(entry, status, message);
  switch (status) {
    case OpenStatus::Ok:
      break;
    case OpenStatus::PermissionDenied:
      out.Error(kExitCannotOpen, Text(Msg::PermissionDenied, out.Language(), {entry.path}));
      return kExitCannotOpen;
    case OpenStatus::NotFound:
      out.Error(kExitNoAdapter, Text(Msg::NoAdapterAt, out.Language(), {entry.path}));
      return kExitNoAdapter;
    case OpenStatus::Failed:
      out.Error(kExitCannotOpen, Text(Msg::CannotOpenAdapter, out.Language(), {entry.path, message}));
      return kExitCannotOpen;
    case OpenStatus::Busy:  // refused before anything was sent
      out.Error(kExitBusy, AdapterBusyText(out.Language(), entry.path, message));
      return kExitBusy;
  }
  c.entry = entry;
  c.channel = std::make_unique<TraceChannel>(*c.device, tool.options.trace);
  c.link = std::make_unique<BootLink>(*c.channel, SystemClock());
  c.link->SetStopFlag(&tool.stop);
  return kExitOk;
}

bool WatchAndList(Tool& tool, AdapterBackend& backend, const std::string& wanted, std::vector<AdapterEntry>& entries) {
  Output& out = tool.out;
  if (!backend.Supported()) {
    out.Error(kExitNoAdapter, Text(Msg::NoHardwareSupport, out.Language()));
    return false;
  }
  // Watch from here on, so the restart after Finish is seen however fast it is.
  backend.Watch();
  entries = backend.Enumerate();
  const auto present = [&] {
    for (const auto& e : entries)
      if (wanted.empty() || e.path == wanted) return true;
    return false;
  };
  if (!present() && tool.options.waitSeconds > 0) {
    const std::string seconds = std::to_string(tool.options.waitSeconds);
    out.Info(Text(Msg::WaitingForAdapter, out.Language(), {seconds}));
    if (!backend.AwaitAdapter(wanted, tool.options.waitSeconds * 1000, tool.stop)) {
      out.Error(kExitNoAdapter, Text(tool.stop ? Msg::Cancelled : Msg::NoAdapterInTime, out.Language(), {seconds}));
      return false;
    }
    entries = backend.Enumerate();
  }
  return true;
}

// Picks the adapter (--device, or the only one present) and opens it.
int Connect(Tool& tool, AdapterBackend& backend, Connection& c) {
  Output& out = tool.out;
  const std::string& wanted = tool.options.device;
  std::vector<AdapterEntry> entries;
  if (!WatchAndList(tool, backend, wanted, entries)) return kExitNoAdapter;
  const AdapterEntry* chosen = nullptr;
  if (!wanted.empty()) {
    for (const auto& e : entries)
      if (e.path == wanted) chosen = &e;
    if (!chosen) {
      out.Error(kExitNoAdapter, Text(Msg::NoAdapterAt, out.Language(), {wanted}));
      return kExitNoAdapter;
    }
  } else if (entries.empty()) {
    out.Error(kExitNoAdapter, Text(Msg::NoAdapter, out.Language()));
    return kExitNoAdapter;
  } else if (entries.size() > 1) {
    std::string message = Text(Msg::SeveralAdapters, out.Language());
    json list = json::array();
    for (const auto& e : entries) {
      message += "\n  " + Describe(e);
      list.push_back(ToJson(e));
    }
    out.Doc()["adapters"] = list;
    out.Error(kExitUsage, message);
    return kExitUsage;
  } else {
    chosen = &entries.front();
  }
  // Before anything else is said of the adapter.
  NoteLastRun(tool, *chosen, out.Doc());
  if (!tool.options.simulated.Empty()) out.Info(Text(Msg::UsingSimulator, out.Language()));
  const int code = OpenEntry(tool, backend, *chosen, c);
  if (code != kExitOk) return code;
  out.Doc()["adapter"] = ToJson(c.entry);
  out.Info(Text(Msg::AdapterLine, out.Language(), {Describe(c.entry)}));
  return kExitOk;
}

// Asks a TwoStage adapter for its version. Returns kExitOk or kExitLoaderSilent.
int QueryVersion(Tool& tool, Connection& c, UpdateSession& session, std::u16string& caption) {
  session.deviceVersion = kVersionNotRead;
  const auto result = QueryTwoStageVersion(*c.link, session, LocalizedText(kTextTitle, tool.out.Language()), caption);
  if (result != VersionQueryResult::Read) {
    tool.out.Error(kExitLoaderSilent, Text(Msg::VersionNoReply, tool.out.Language()));
    return kExitLoaderSilent;
  }
  return kExitOk;
}

// flash-out of the simulated adapter, whatever the command's result.
int SaveSimulatedFlash(Tool& tool, AdapterBackend* backend, int code) {
  std::string file, why;
  // An output the user asked for that was lost, as a trace cut short is: the run's
  // own code stands, a success becomes kExitOutputFailed.
  if (!SaveSimulatedFlashOut(backend, file, why))
    tool.out.OutputLost(Text(Msg::SimFlashOutFailed, tool.out.Language(), {file}) + ": " + why);
  return code;
}

// Reads a TwoStage adapter's version as the dialog does at connect: the version form
// decides the written set.
int IdentifyForFile(Tool& tool, const OpenedFile& f, Connection& c, DeviceFamily& family, UpdateSession& session) {
  Output& out = tool.out;
  ApplyFamilyMatch(family, c.entry.vendorId, c.entry.productId, false);
  if (family.TwoStage) {
    std::u16string caption;
    if (const int code = QueryVersion(tool, c, session, caption); code != kExitOk) return code;
    out.Doc()["version"] = VersionJson(session, caption);
    out.Info(Utf8(caption));
  }
  const WrittenSet set = WrittenSetFor(session);
  out.Doc()["writtenSet"] = WrittenSetName(set);
  return RefuseForWrittenSet(tool, f, set);
}

int WithFileAndAdapter(Tool& tool, const std::string& file, const std::function<int(FileAndAdapter&)>& work) {
  FileAndAdapter a;
  auto steps = [&] {
    tool.out.Doc()["file"] = {{"path", file}};
    // A file that does not fit is refused before any adapter is touched.
    if (const int code = OpenAndCheckFile(tool, file, a.file, true, true); code != kExitOk) return code;
    a.backend = MakeBackend(tool, &a.file.headers);
    if (const int code = Connect(tool, *a.backend, a.connection); code != kExitOk) return code;
    if (const int code = IdentifyForFile(tool, a.file, a.connection, a.family, a.session); code != kExitOk) return code;
    return work(a);
  };
  const int code = steps();
  return SaveSimulatedFlash(tool, a.backend.get(), code);
}

}  // namespace korbex::cli
