#pragma once
// The simulated adapter's settings as KEY=VALUE,… text: korbex-update --simulate and
// korbex-adapter-gadget read the same keys. Every key is optional; a bad key or value
// is a usage error naming it.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/SimulatedAdapter.h"

namespace korbex::sim {

struct SimulateOptions {
  AdapterConfig adapter;  // flash-in already loaded into initialFlash
  LinkConfig link;
  std::filesystem::path flashIn;   // as given; already read into adapter.initialFlash
  std::filesystem::path flashOut;  // empty: not written
  // head-address: where the loader keeps its head. Without it the tool places the head
  // where the file says (the section-3 load address for a single-number adapter).
  std::optional<std::uint32_t> headAddress;
  // lock-path: what korbex-update locks as the simulated adapter's node, as it locks
  // a hidraw node (a file on Linux, checked with CheckFileKey and made when missing;
  // a device path naming the lock on Windows), so two runs can contend for one
  // simulated adapter. Empty: no lock. The gadget refuses it (its adapter has a real
  // node).
  std::filesystem::path lockPath;
};

// One --simulate key: its name, the form of its value as help texts show it ("N",
// "FILE", "staged|direct"), an example where the form says too little, what it means,
// whether the gadget takes it, and what it sets. SimulateKeys() is the one list of
// keys: the parser, its unknown-key error, every help text and the docs' table read it.
struct SimulateKey {
  const char* key;
  const char* value;
  const char* example;  // "" when none
  const char* meaning;  // one sentence for the docs, no period
  bool gadget;          // false: korbex-update's alone
  // Sets value into options; false with why (the part after "--simulate key 'KEY': ").
  bool (*apply)(std::string_view value, SimulateOptions& options, std::string& why);
};

// Every key, in the order the unknown-key error names them.
std::span<const SimulateKey> SimulateKeys();

// The keys as a help text lists them: "KEY=VALUE" items two spaces apart, on lines of
// at most 100 columns indented by two; a key with an example comes last, on a line of
// its own with the example. forGadget: only the keys the gadget takes.
std::string SimulateKeysHelp(bool forGadget);

// KEY=VALUE,… with the keys of SimulateKeys(); numbers decimal or 0x hex. On error
// returns false, out untouched, with error naming the key ("--simulate key 'beta': …").
bool ParseSimulateOptions(std::string_view text, SimulateOptions& out, std::string& error);

// flash-in is a regular file (through symlinks) of at most flash-size bytes; it is
// never read past flash-size + 1 bytes. flash-out names a regular file or a new one in
// an existing directory (through symlinks); a directory, a device node, a FIFO or a
// socket is refused here, before any report is exchanged.

// The same check for another key's file (lock-path where locks are taken on files):
// false with error naming the key ("--simulate key 'lock-path': 'f' is a FIFO; …").
bool CheckFileKey(std::string_view key, const std::filesystem::path& path, std::string& error);

// flash-out: writes the model's whole flash to path (nothing when path is empty)
// through a temporary file of its own (a unique name in the target's directory)
// renamed into place, so a reader never sees half a flash and two runs never share the
// temporary file. A symlink is written through: its target is replaced, the link
// stays. Anything but a regular file is refused, never replaced. False, with why when
// given, when it could not be written.
bool WriteFlashOut(const AdapterModel& model, const std::filesystem::path& path, std::string* why = nullptr);

}  // namespace korbex::sim
