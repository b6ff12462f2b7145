#pragma once
// The simulator as korbex-update sees it: the --simulate settings (one simulated
// adapter each), the backend that serves those adapters, their flash-out, the keys
// for --help, and the generated demo firmware file. cli/SimulatedBackend.cpp is the
// one file of the tool that uses sim/; nothing here names a sim/ type.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Adapters.h"
#include "update/FirmwareImage.h"

namespace korbex::cli {

// The simulated adapters of a run, as --simulate set them up, in order. Copies share
// each adapter's parsed settings (its flash-in image may be large).
class SimulatedAdapters {
 public:
  // Parses one --simulate text (KEY=VALUE,…) and adds its adapter. False, nothing
  // added, with error naming the key ("--simulate key 'beta': …").
  bool Add(std::string_view settings, std::string& error);
  bool Empty() const { return adapters_.empty(); }
  std::size_t Count() const { return adapters_.size(); }
  // The files adapter i reads (flash-in) and writes (flash-out); empty when not set.
  const std::filesystem::path& FlashIn(std::size_t i) const;
  const std::filesystem::path& FlashOut(std::size_t i) const;

  struct Settings;  // sim::SimulateOptions, out of the header

 private:
  friend std::unique_ptr<AdapterBackend> MakeSimulatedBackend(const SimulatedAdapters&, const FirmwareHeaders*);
  std::vector<std::shared_ptr<const Settings>> adapters_;
};

// The backend of the simulated adapters: each keeps its flash across Open calls (a
// restart after Finish keeps it). One adapter has the path "simulated"; several are
// "simulated:1", "simulated:2", … with serial numbers SIM-0001, SIM-0002, …, each its
// own model, safe to drive from a thread of its own. With headers (the command's
// file), each loader keeps its head where head-address says, else at the section-3
// load address when it reports a single-number version, else at 0.
std::unique_ptr<AdapterBackend> MakeSimulatedBackend(const SimulatedAdapters& adapters, const FirmwareHeaders* headers);

// Writes each simulated adapter's flash (flash-size bytes from address 0) to its
// flash-out when set. True when all were written, or backend is null or no simulated
// one; else false with the first adapter's flash-out in file and why (naming the file
// that failed when there are several adapters).
bool SaveSimulatedFlashOut(const AdapterBackend* backend, std::string& file, std::string& why);

// The --simulate keys as --help lists them, one line feed after each line.
std::string SimulateKeysHelpText();

// The --simulate keys as the docs list them, in the table's order.
struct SimulateKeyDoc {
  std::string key, value, meaning;
};
std::vector<SimulateKeyDoc> SimulateKeyDocs();

// A firmware file of our own making (never a vendor image) with sections of these
// sizes and pseudo-random bytes from seed, model code 0x4B50.
std::vector<std::uint8_t> DemoFirmwareFile(std::uint32_t section1, std::uint32_t section2, std::uint32_t section3,
                                           std::uint32_t seed);

}  // namespace korbex::cli
