/*
 * Turns the --simulate text "KEY=VALUE,KEY=VALUE,…" into SimulateOptions. Each item is looked up
 * in the kKeys table, whose apply lambda validates the value and stores it. Once every key is
 * read, flash-in is loaded (flash-size may come later in the text) and the whole adapter config
 * goes through AdapterModel::CheckConfig. The caller's options are replaced only when all of this
 * succeeds. The file also builds the keys' help text, checks file keys, and writes flash-out
 * through a temporary file that is renamed over the target.
 */
#include "sim/SimulateOptions.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

#include "hid/DeviceFamily.h"
#include "text/FilePaths.h"
#include "text/Numbers.h"
#include "text/Texts.h"

namespace korbex::sim {
namespace {

// out is written only when the text parses within limit. A limit no larger than T's range keeps
// the cast from truncating.
template <typename T>
bool ParseInto(std::string_view text, std::uint64_t limit, T& out) {
  const auto value = ParseNumberText(text, limit, NumberForm::DecimalOrHex);
  if (!value) return false;
  out = static_cast<T>(*value);
  return true;
}

// For example, key "beta" and what "x" give "--simulate key 'beta': x".
std::string KeyError(std::string_view key, std::string_view what) {
  return "--simulate key '" + std::string(key) + "': " + std::string(what);
}

// "'VALUE' " + why: the value as given, then what is wrong with it.
std::string ValueIsNot(std::string_view value, std::string_view why) {
  std::string text = "'";
  text += value;
  text += "' ";
  text += why;
  return text;
}

namespace fs = std::filesystem;

const char* KindName(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory:
      return "a directory";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// Where a file the simulator writes or locks really is: a regular file, or a new one
// in an existing directory (through symlinks). Anything else is refused with why: a
// directory or a device is no file to write, and opening a FIFO waits for a writer.
bool RegularFileTarget(std::string_view key, const fs::path& path, fs::path& target, std::string& why) {
  // FollowLinks fills target with where path leads. If the status of an existing target cannot be
  // read, st does not report it as existing, so the parent-directory check below decides.
  if (!FollowLinks(path, target, why)) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (fs::exists(st)) {
    if (!fs::is_regular_file(st)) {
      why = QuotedPath(path) + " is " + KindName(st.type()) + "; " + std::string(key) + " names a regular file";
      return false;
    }
    return true;
  }
  // A bare name such as "flash.bin" has an empty parent, so the current directory is checked
  // instead.
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (!fs::is_directory(dir, ec)) {
    why = QuotedPath(path) + ": no such directory " + QuotedPath(dir);
    return false;
  }
  return true;
}

// A name for the temporary file no other run picks: this process's own random bits
// and a counter.
fs::path TemporaryName(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  // Computed once per process, mixing two random_device draws with the steady clock. The counter
  // keeps names distinct within a run.
  static const std::uint64_t processBits = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%016llx-%u.part", static_cast<unsigned long long>(processBits),
                counter.fetch_add(1));
  // The suffix is appended to the target's own name, e.g. "flash.bin.<16 hex digits>-0.part". The
  // temporary file therefore sits in the target's directory, which the rename below relies on.
  fs::path name = target;
  name += tail;
  return name;
}

// --- the keys ------------------------------------------------------------------------

const std::string kNotANumber = "is not a number in range (decimal or 0x hex)";

// The range text is appended to the generic message. For example, latency-ms=70000 gives "'70000'
// is not a number in range (decimal or 0x hex), at most 60000".
template <typename T>
bool Number(std::string_view value, std::uint64_t limit, T& out, std::string& why, std::string_view range = {}) {
  if (ParseInto(value, limit, out)) return true;
  why = ValueIsNot(value, kNotANumber);
  why += range;
  return false;
}

bool ProductId(std::string_view value, std::uint16_t& out, std::string& why) {
  std::uint16_t pid = 0;
  // The value must parse within 16 bits and be a device IsSupportedDevice accepts for kVendorId.
  // out is untouched unless both hold.
  if (!ParseInto(value, 0xFFFF, pid) || !IsSupportedDevice(kVendorId, pid)) {
    why = ValueIsNot(value, "is not 0x6E41 or 0x2D93");
    return false;
  }
  out = pid;
  return true;
}

bool FileName(std::string_view value, fs::path& out, std::string& why) {
  if (value.empty()) {
    why = "needs a file name";
    return false;
  }
  out = PathFromUtf8(std::string(value));
  return true;
}

// "3.7" sets major 3 and minor 7 in two-number form; "12" sets versionNumber 12 in single-number
// form. A failure may leave fields partly written, but a failed parse discards the whole working
// options.
bool Version(std::string_view value, AdapterConfig& a, std::string& why) {
  const std::size_t dot = value.find('.');
  const bool single = dot == std::string_view::npos;
  const bool ok = single ? ParseInto(value, 0xFF, a.versionNumber)
                         : ParseInto(value.substr(0, dot), 0xFF, a.versionMajor) &&
                               ParseInto(value.substr(dot + 1), 0xFF, a.versionMinor);
  if (!ok) {
    why = ValueIsNot(value, "is not MAJ.MIN or N (each 0..255)");
    return false;
  }
  a.singleNumberVersion = single;
  return true;
}

bool Beta(std::string_view value, AdapterConfig& a, std::string& why) {
  // Values above 0x0F are refused by the parse, and nonzero even values by the parity test: 5 is
  // accepted, 4 is refused, 0 means release.
  if (!ParseInto(value, 0x0F, a.beta) || (a.beta != 0 && (a.beta & 1) == 0)) {
    why = ValueIsNot(value, "is not 0 or an odd number up to 15");
    return false;
  }
  return true;
}

// flash-out: refused now, before the first report, rather than after "Updated
// successful!".
bool RegularFile(std::string_view key, std::string_view value, fs::path& out, std::string& why) {
  // Checked at parse time so a bad target stops the run early. WriteFlashOut checks the target
  // again before writing.
  if (!FileName(value, out, why)) return false;
  fs::path target;
  return RegularFileTarget(key, out, target, why);
}

bool Head(std::string_view value, AdapterConfig& a, std::string& why) {
  if (value != "staged" && value != "direct") {
    why = ValueIsNot(value, "is not staged or direct");
    return false;
  }
  a.stagedHead = value == "staged";
  return true;
}

bool HeadAddress(std::string_view value, SimulateOptions& o, std::string& why) {
  std::uint32_t address = 0;
  if (!Number(value, 0xFFFFFFFF, address, why)) return false;
  // Kept in both the options and the adapter config, so the host side and the model agree on the
  // head's address.
  o.headAddress = o.adapter.headAddress = address;
  return true;
}

// Parsed into a local vector so a bad value adds nothing. Faults from repeated fault= keys
// accumulate, whereas every other key's later value overrides the earlier one.
bool Faults(std::string_view value, AdapterConfig& a, std::string& why) {
  std::vector<FaultSpec> faults;
  if (!ParseFaults(value, faults, why)) return false;
  a.faults.insert(a.faults.end(), faults.begin(), faults.end());
  return true;
}

// The keys, in the order the unknown-key error lists them. Each apply reads the value
// into the options or says why it cannot.
const SimulateKey kKeys[] = {
    {"product", "0x6E41|0x2D93", "", "TwoStage (asked for its version) or FlashLoader", true,
     [](auto v, auto& o, auto& why) { return ProductId(v, o.adapter.productId, why); }},
    {"product-after-finish", "0x6E41|0x2D93", "",
     "the product id the adapter has after Finish restarts it (default: unchanged)", true,
     [](auto v, auto& o, auto& why) { return ProductId(v, o.adapter.productAfterFinish, why); }},
    {"version", "MAJ.MIN|N", "",
     "the version reply: two-number form, or single-number form (a TwoStage single-number adapter is written section 3 "
     "alone)",
     true, [](auto v, auto& o, auto& why) { return Version(v, o.adapter, why); }},
    {"beta", "N", "", "beta number, 0 or odd up to 15", true,
     [](auto v, auto& o, auto& why) { return Beta(v, o.adapter, why); }},
    {"loader-size", "N", "", "leading bytes of section 1 (or 3) the loader keeps and the update never sends", true,
     [](auto v, auto& o, auto& why) { return Number(v, 0xFFFFFFFF, o.adapter.loaderSize, why); }},
    {"erase-unit", "N", "", "the loader's erase unit (only 4096 can be updated)", true,
     [](auto v, auto& o, auto& why) { return Number(v, 0xFFFFFFFF, o.adapter.eraseUnitSize, why); }},
    // The simulator keeps the whole flash in memory; 256 MiB is far beyond any adapter.
    {"flash-size", "N", "", "flash size in bytes, up to 256 MiB (default 1 MiB)", true,
     [](auto v, auto& o, auto& why) {
       // The limit is 256 << 20 = 268435456 bytes. Zero passes the parse, so it is refused
       // separately.
       if (ParseInto(v, 256u << 20, o.adapter.flashSize) && o.adapter.flashSize != 0) return true;
       why = ValueIsNot(v, kNotANumber) + ", 1 .. 256 MiB";
       return false;
     }},
    // Read once every key is known (flash-size may come after it): LoadFlashIn.
    {"flash-in", "FILE", "",
     "initial flash contents from address 0, the rest 0xFF: a regular file of at most flash-size bytes", true,
     [](auto v, auto& o, auto& why) { return FileName(v, o.flashIn, why); }},
    {"flash-out", "FILE", "",
     "the whole flash (flash-size bytes from address 0) is written here after a run that opened the adapter: a regular "
     "file or a new one (a symlink is written through)",
     true, [](auto v, auto& o, auto& why) { return RegularFile("flash-out", v, o.flashOut, why); }},
    {"head", "staged|direct", "", "the loader holds the two head blocks until SaveHead (staged) or writes them at once",
     true, [](auto v, auto& o, auto& why) { return Head(v, o.adapter, why); }},
    {"head-address", "N", "",
     "where the loader keeps its two head blocks (default: address 0, or the section-3 load address for a "
     "single-number adapter)",
     true, [](auto v, auto& o, auto& why) { return HeadAddress(v, o, why); }},
    {"latency-ms", "N", "", "reply latency per exchange, up to 60000 (default 0)", true,
     [](auto v, auto& o, auto& why) { return Number(v, 60000, o.link.latencyMs, why, ", at most 60000"); }},
    {"fault", "KIND[:COMMAND][@N][xCOUNT][+…]", "e.g. fault=nak:Erase@2x3+drop:WriteRecord@5",
     "injected faults (below)", true, [](auto v, auto& o, auto& why) { return Faults(v, o.adapter, why); }},
    {"lock-path", "FILE", "",
     "the simulated adapter's node, locked as a real adapter's is, so runs given the same FILE refuse each other (exit "
     "8): on Linux and macOS a regular file (made when missing), on Windows a device path; not for the gadget",
     false, [](auto v, auto& o, auto& why) { return FileName(v, o.lockPath, why); }},
};

// An exact, case-sensitive match against the table; a linear scan is enough for this many keys.
const SimulateKey* FindKey(std::string_view key) {
  for (const SimulateKey& k : kKeys)
    if (key == k.key) return &k;
  return nullptr;
}

// Lists every key in table order, e.g. "unknown key (product, product-after-finish, …,
// lock-path)".
std::string UnknownKey() {
  std::string text = "unknown key (";
  for (const SimulateKey& k : kKeys) {
    if (&k != kKeys) text += ", ";
    text += k.key;
  }
  return text + ")";
}

// flash-in into initialFlash. Only a regular file: a directory, /dev/zero or a FIFO
// would throw, grow without bound or block for ever.
bool LoadFlashIn(SimulateOptions& opts, std::string& error) {
  const fs::path& flashIn = opts.flashIn;
  std::error_code ec;
  // fs::status follows symlinks, so a link to a regular file is accepted. A missing file reports
  // the error code's message, or "no such file" when there is none.
  const fs::file_status st = fs::status(flashIn, ec);
  if (!fs::exists(st)) {
    error = KeyError("flash-in",
                     "cannot read " + QuotedPath(flashIn) + ": " + (ec ? ec.message() : std::string("no such file")));
    return false;
  }
  if (!fs::is_regular_file(st)) {
    error = KeyError("flash-in", QuotedPath(flashIn) + " is " + KindName(st.type()) + ", not a regular file");
    return false;
  }
  std::ifstream in(flashIn, std::ios::binary);
  if (!in) {
    error = KeyError("flash-in", "cannot read " + QuotedPath(flashIn));
    return false;
  }
  // At most one byte more than fits, to tell a file that is too long.
  auto& bytes = opts.adapter.initialFlash;
  // The buffer holds flashSize + 1 bytes when the size is unknown or too large. With 1 MiB of
  // flash and a longer file, 1048577 bytes are read and the gcount check refuses it. A 100-byte
  // file gets 101 bytes of room and ends at 100.
  const std::uintmax_t size = fs::file_size(flashIn, ec);
  bytes.resize(static_cast<std::size_t>(ec || size > opts.adapter.flashSize ? opts.adapter.flashSize : size) + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Reaching end of file early sets only eof and fail, which is the normal short read. Only bad()
  // signals a read error.
  if (in.bad()) {
    error = KeyError("flash-in", "cannot read " + QuotedPath(flashIn));
    return false;
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > opts.adapter.flashSize) {
    error = KeyError("flash-in",
                     "the file holds more than flash-size " + std::to_string(opts.adapter.flashSize) + " bytes");
    return false;
  }
  return true;
}

}  // namespace

std::span<const SimulateKey> SimulateKeys() { return kKeys; }

// Keys without an example are packed onto lines of at most 100 display columns. Keys with an
// example each get their own line, after the packed ones. For the gadget, keys flagged false (such
// as lock-path) are left out.
std::string SimulateKeysHelp(bool forGadget) {
  constexpr std::size_t kWidth = 100;
  std::string text, line, own;
  for (const SimulateKey& k : kKeys) {
    if (forGadget && !k.gadget) continue;
    const std::string item = std::string("  ") + k.key + "=" + k.value;
    if (*k.example) {
      own += item + "   " + k.example + "\n";
      continue;
    }
    if (!line.empty() && DisplayColumns(line) + DisplayColumns(item) > kWidth) {
      text += line + "\n";
      line.clear();
    }
    line += item;
  }
  if (!line.empty()) text += line + "\n";
  return text + own;
}

bool ParseSimulateOptions(std::string_view text, SimulateOptions& out, std::string& error) {
  SimulateOptions opts;
  // Empty items are skipped, so ",," and a trailing comma are harmless. Only the first '=' splits
  // an item, so a value may contain '=' but never ','.
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    if (eq == std::string_view::npos) {
      error = KeyError(key, "needs a value (KEY=VALUE)");
      return false;
    }
    const SimulateKey* k = FindKey(key);
    std::string why;
    if (!k) {
      error = KeyError(key, UnknownKey());
      return false;
    }
    if (!k->apply(item.substr(eq + 1), opts, why)) {
      error = KeyError(key, why);
      return false;
    }
  }
  // flash-in is read only now, because a flash-size key may follow it in the text.
  if (!opts.flashIn.empty() && !LoadFlashIn(opts, error)) return false;
  // Checked after flash-in is loaded, so CheckConfig sees the final initialFlash together with
  // every other field.
  const std::string problem = AdapterModel::CheckConfig(opts.adapter);
  if (!problem.empty()) {
    error = "--simulate: " + problem;
    return false;
  }
  out = std::move(opts);
  return true;
}

bool CheckFileKey(std::string_view key, const fs::path& path, std::string& error) {
  fs::path target;
  std::string why;
  if (RegularFileTarget(key, path, target, why)) return true;
  error = KeyError(key, why);
  return false;
}

// An empty path means flash-out was not given, which counts as success. why may be null when the
// caller needs no reason.
bool WriteFlashOut(const AdapterModel& model, const std::filesystem::path& path, std::string* why) {
  if (path.empty()) return true;
  std::string reason;
  const auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  // Checked again here: the file may have changed since the options were read, and the
  // gadget writes it at every restart.
  fs::path target;
  if (!RegularFileTarget("flash-out", path, target, reason)) return fail(reason);
  // Reads the whole flash, from address 0 through flashSize, through ReadFlash, which takes the
  // model's lock and returns a copy.
  const auto bytes = model.ReadFlash(0, model.Config().flashSize);
  const fs::path temporary = TemporaryName(target);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot create " + QuotedPath(temporary));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream, so checking the stream afterwards also catches write errors that
    // surface only at the flush.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return fail("cannot write " + QuotedPath(temporary));
    }
  }
  std::error_code ec;
  // The rename replaces the target only once the temporary file is complete. On any failure the
  // temporary file is removed.
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(QuotedPath(target) + ": " + ec.message());
  }
  return true;
}

}  // namespace korbex::sim
