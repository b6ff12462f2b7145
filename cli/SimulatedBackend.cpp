// The simulated adapters behind the AdapterBackend interface, and the little else the
// tool takes from sim/ (cli/SimulatedBackend.h).
#include "cli/SimulatedBackend.h"

#include <cstdio>
#include <fstream>

#include "cli/Terminal.h"
#include "hid/DeviceFamily.h"
#include "sim/FirmwareFixture.h"
#include "sim/SimulateOptions.h"
#include "sim/SimulatedAdapter.h"
#include "text/FilePaths.h"

namespace korbex::cli {

struct SimulatedAdapters::Settings : sim::SimulateOptions {};

namespace {

constexpr const char* kPath = "simulated";

// Where the simulated loader of these settings keeps its head for this file: as
// head-address says, else the section-3 load address when the simulated adapter will
// report a single-number version, else 0.
std::uint32_t HeadAddress(const sim::SimulateOptions& o, const FirmwareHeaders& h) {
  if (o.headAddress) return *o.headAddress;
  const auto& a = o.adapter;
  const bool twoStage = DecideFamily(a.vendorId, a.productId, kStateNoSighting, false).flag == FamilyFlag::TwoStage;
  return twoStage && a.singleNumberVersion ? h.h3.loadAddress() : 0;
}

class SimulatedBackend final : public AdapterBackend {
 public:
  using Settings = SimulatedAdapters::Settings;

  SimulatedBackend(std::vector<std::shared_ptr<const Settings>> adapters, const FirmwareHeaders* headers)
      : adapters_(std::move(adapters)) {
    for (const auto& a : adapters_) {
      sim::AdapterConfig config = a->adapter;
      config.headAddress = headers ? HeadAddress(*a, *headers) : 0;
      models_.push_back(std::make_unique<sim::AdapterModel>(std::move(config)));
    }
    opened_.assign(models_.size(), 0);
  }

  std::vector<AdapterEntry> Enumerate() override {
    std::vector<AdapterEntry> out;
    for (std::size_t i = 0; i < models_.size(); ++i) {
      // An adapter that left for good (a disconnect fault) is no longer listed.
      if (models_.size() > 1 && models_[i]->Disconnected()) continue;
      out.push_back(EntryOf(i));
    }
    return out;
  }

  std::unique_ptr<ReportChannel> Open(const AdapterEntry& entry, OpenStatus& status, std::string& message) override {
    const std::size_t i = IndexOf(entry.path);
    if (i == models_.size()) {
      status = OpenStatus::NotFound;
      message = "no such device";
      return nullptr;
    }
    const sim::SimulateOptions& options = *adapters_[i];
    auto channel = std::make_unique<sim::SimulatedChannel>(*models_[i], SystemClock(), options.link);
    if (options.lockPath.empty()) {
      status = OpenStatus::Ok;
      opened_[i] = 1;
      return channel;
    }
    // lock-path stands for the node a real adapter has; a node exists, so a file is
    // made when there is none (appending nothing: a file already there keeps its bytes).
    if (AdapterLocksOpenFiles()) std::ofstream(options.lockPath, std::ios::app);
    AdapterLock lock;
    status = HoldAdapter(Utf8Path(options.lockPath), lock, message);
    if (status != OpenStatus::Ok) return nullptr;
    opened_[i] = 1;
    return std::make_unique<HeldChannel>(std::move(lock), std::move(channel));
  }

  std::optional<AdapterEntry> AwaitRestart(const AdapterEntry& before, const std::atomic<bool>&) override {
    // The model restarts within the Finish exchange.
    const std::size_t i = IndexOf(before.path);
    if (i == models_.size()) return std::nullopt;
    const auto& model = *models_[i];
    if (!model.Finished() || model.Disconnected()) return std::nullopt;
    return EntryOf(i);
  }

  // An adapter this run never opened (it was busy, the file was refused first) was
  // not this run's to change: its flash-out is left as it is.
  bool SaveFlash(std::string& file, std::string& why) const {
    bool ok = true;
    for (std::size_t i = 0; i < models_.size(); ++i) {
      std::string one;
      if (!opened_[i] || sim::WriteFlashOut(*models_[i], adapters_[i]->flashOut, &one)) continue;
      if (ok) why = models_.size() == 1 ? one : Utf8Path(adapters_[i]->flashOut) + ": " + one;
      ok = false;
    }
    if (!ok) file = Utf8Path(adapters_.front()->flashOut);
    return ok;
  }

 private:
  std::string PathOf(std::size_t i) const {
    return models_.size() == 1 ? std::string(kPath) : std::string(kPath) + ":" + std::to_string(i + 1);
  }
  // The index of the adapter at path, or models_.size().
  std::size_t IndexOf(const std::string& path) const {
    for (std::size_t i = 0; i < models_.size(); ++i)
      if (PathOf(i) == path) return i;
    return models_.size();
  }
  AdapterEntry EntryOf(std::size_t i) const {
    AdapterEntry e;
    e.path = PathOf(i);
    e.vendorId = models_[i]->Config().vendorId;
    e.productId = models_[i]->CurrentProductId();
    e.product = "simulated adapter";
    if (models_.size() > 1) {
      char serial[32];
      std::snprintf(serial, sizeof serial, "SIM-%04zu", i + 1);
      e.serial = serial;
    }
    e.simulated = true;
    return e;
  }

  std::vector<std::shared_ptr<const Settings>> adapters_;
  std::vector<std::unique_ptr<sim::AdapterModel>> models_;
  // Per adapter: opened by this run (held, when it has a lock-path). A byte each, not
  // vector<bool>'s bits: the adapters' threads open their own after a restart.
  std::vector<unsigned char> opened_;
};

}  // namespace

bool SimulatedAdapters::Add(std::string_view settings, std::string& error) {
  auto parsed = std::make_shared<Settings>();
  if (!sim::ParseSimulateOptions(settings, *parsed, error)) return false;
  // Where the lock is taken on the file itself, anything but a regular file would
  // block the open (a FIFO) or lock what is no node of ours.
  if (!parsed->lockPath.empty() && AdapterLocksOpenFiles() &&
      !sim::CheckFileKey("lock-path", parsed->lockPath, error)) {
    return false;
  }
  adapters_.push_back(std::move(parsed));
  return true;
}

const std::filesystem::path& SimulatedAdapters::FlashIn(std::size_t i) const { return adapters_.at(i)->flashIn; }
const std::filesystem::path& SimulatedAdapters::FlashOut(std::size_t i) const { return adapters_.at(i)->flashOut; }

std::unique_ptr<AdapterBackend> MakeSimulatedBackend(const SimulatedAdapters& adapters,
                                                     const FirmwareHeaders* headers) {
  return std::make_unique<SimulatedBackend>(adapters.adapters_, headers);
}

bool SaveSimulatedFlashOut(const AdapterBackend* backend, std::string& file, std::string& why) {
  const auto* simulated = dynamic_cast<const SimulatedBackend*>(backend);
  return !simulated || simulated->SaveFlash(file, why);
}

std::string SimulateKeysHelpText() { return sim::SimulateKeysHelp(false); }

std::vector<SimulateKeyDoc> SimulateKeyDocs() {
  std::vector<SimulateKeyDoc> docs;
  for (const sim::SimulateKey& k : sim::SimulateKeys()) docs.push_back({k.key, k.value, k.meaning});
  return docs;
}

std::vector<std::uint8_t> DemoFirmwareFile(std::uint32_t section1, std::uint32_t section2, std::uint32_t section3,
                                           std::uint32_t seed) {
  return sim::MakeStandardFile(section1, section2, section3, 0x40000, 0x1000, seed);
}

}  // namespace korbex::cli
