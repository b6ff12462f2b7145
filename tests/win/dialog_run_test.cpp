// What the dialog makes of an update run (app/win/DialogRun): its button, boxes, label
// and log, and what each ending leaves of the dialog's own file and session. The
// engine runs against the simulated adapter on a virtual clock; the dialog's controls
// are recorded instead of shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/win/DialogRun.h"
#include "sim/SimulatedAdapter.h"
#include "support/engine_support.h"
#include "support/test_files.h"
#include "text/Texts.h"

namespace korbex {
namespace {

using test::Adapter;
using test::Bytes;
using test::File;

// The dialog's controls, recorded in order: "button:0", "progress:N", "ask:<text>"
// (the confirmation), "box:<text>", "label", "hold:1" / "hold:0" (sleep and shutdown
// held off, let go).
class RecordedControls final : public DialogControls {
 public:
  explicit RecordedControls(OperationLog& log) : log_(log) {}
  void EnableUpdateButton(bool enabled) override { calls.push_back(enabled ? "button:1" : "button:0"); }
  void SetProgress(std::uint32_t position) override { calls.push_back("progress:" + std::to_string(position)); }
  void ShowResultLabel() override { calls.push_back("label"); }
  bool AskUser(std::u16string_view text, bool okCancel) override {
    calls.push_back((okCancel ? "ask:" : "box:") + ToUtf8(text));
    if (okCancel && onConfirm) onConfirm();
    return !okCancel || confirm;
  }
  std::uint16_t UiLanguage() override { return 1033; }
  OperationLog& Log() override { return log_; }
  void HoldOffShutdown(bool hold) override { calls.push_back(hold ? "hold:1" : "hold:0"); }

  std::vector<std::string> calls;
  bool confirm = true;
  std::function<void()> onConfirm;

  std::vector<std::string> Boxes() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind("box:", 0) == 0) out.push_back(c.substr(4));
    return out;
  }

 private:
  OperationLog& log_;
};

// The dialog's process-wide values as one run sees them.
struct DialogRig {
  DialogRig(sim::AdapterConfig config, const Bytes& file) : model(std::move(config)), channel(model, clock) {
    link = std::make_unique<BootLink>(channel, clock);
    family.FlashLoader = model.Config().productId == kProductFlashLoader;
    family.TwoStage = model.Config().productId == kProductTwoStage;
    log.Create(std::make_unique<test::MemoryOutputFile>(std::make_shared<Bytes>()));
    LoadFirmware(std::make_unique<MemoryFirmwareSource>(file), firmware);
  }
  UpdateOutcome Run() { return RunDialogUpdate(*link, family, session, firmware, listener, &stop); }

  VirtualClock clock;
  sim::AdapterModel model;
  sim::SimulatedChannel channel;
  std::unique_ptr<BootLink> link;
  DeviceFamily family;
  UpdateSession session;
  FirmwareFile firmware;
  OperationLog log;
  std::atomic<bool> stop{false};
  RecordedControls controls{log};
  DialogUpdateListener listener{controls, firmware, session};
};

// A TwoStage adapter whose version is one number, and a file whose section 3 it takes.
constexpr std::uint32_t kLoaderSize = 0x200;
sim::AdapterConfig SectionThreeAdapter(const char* faults = "", std::uint32_t eraseUnit = 4096) {
  auto config = Adapter(kProductTwoStage, faults);
  config.loaderSize = kLoaderSize;
  config.headAddress = test::kAddress3;
  config.eraseUnitSize = eraseUnit;
  return config;
}
Bytes SectionThreeFile() { return File(4096, 4096, kLoaderSize + 2 * 4096 + 1000); }

TEST(DialogRun, EachEndingLeavesTheDialogAsItAlwaysHas) {
  struct Case {
    const char* name;
    sim::AdapterConfig adapter;
    Bytes file;
    bool single;          // the version query found a single number
    bool confirm;         // the answer to the confirmation
    bool stopAtConfirm;   // the dialog is closed while the confirmation is up
    UpdateEnding ending;
    std::vector<std::string> boxes;
    bool tookButton;      // the button is taken at the start and given back at the end
    bool label;           // the result label is shown
    bool fileOpen;        // the firmware file is still held afterwards
    bool logOpen;         // the operation log is still open afterwards
    int singleAfter;      // the session's singleNumberVersion afterwards
    bool held;            // sleep and shutdown were held off (the write pass began)
  };
  const std::string ok = ToUtf8(kUpdatedSuccessful), failed = ToUtf8(kUpdatedFailed),
                    mismatch = ToUtf8(kFileMismatch), bootMode = ToUtf8(LocalizedText(kTextBootMode, 1033));
  const Case cases[] = {
      {"success, sections 1 and 2", Adapter(), File(8192, 0, 100), false, true, false, UpdateEnding::Success,
       {ok}, true, true, false, false, 0, true},
      {"success, section 3 alone", SectionThreeAdapter(), SectionThreeFile(), true, true, false,
       UpdateEnding::Success, {ok}, true, true, false, true, 0, true},
      {"failure (an erase unit it cannot use) keeps the written set", SectionThreeAdapter("", 8192), SectionThreeFile(), true, true,
       false, UpdateEnding::Failure, {failed}, true, false, false, true, 1, false},
      {"adapter gone during the write pass", Adapter(kProductFlashLoader, "unplug:Erase@2"), File(8192, 0, 100),
       false, true, false, UpdateEnding::Failure, {failed}, true, false, false, true, 0, true},
      {"silent loader", SectionThreeAdapter("nak:QueryLoader@2"), SectionThreeFile(), true, true, false,
       UpdateEnding::Quiet, {bootMode}, true, false, true, true, 0, false},
      {"cancelled", SectionThreeAdapter(), SectionThreeFile(), true, false, false, UpdateEnding::Cancelled, {}, true,
       false, false, true, 0, false},
      {"stopped keeps the written set", SectionThreeAdapter(), SectionThreeFile(), true, true, true,
       UpdateEnding::Stopped, {}, true, false, false, true, 1, false},
      {"file refused before the run took the adapter", Adapter(), Bytes(27, 0), false, true, false,
       UpdateEnding::FileRefused, {mismatch}, false, false, true, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRig rig(c.adapter, c.file);
    rig.session.singleNumberVersion = c.single ? 1 : 0;
    rig.controls.confirm = c.confirm;
    if (c.stopAtConfirm) rig.controls.onConfirm = [&] { rig.stop = true; };
    EXPECT_EQ(rig.Run().ending, c.ending) << testing::PrintToString(rig.controls.calls);
    const auto& calls = rig.controls.calls;
    EXPECT_EQ(rig.controls.Boxes(), c.boxes);
    if (c.tookButton) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front(), "button:0");
      EXPECT_EQ(calls.back(), "button:1");
    } else {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "button:0"), 0);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "button:1"), 0);
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "label"), c.label ? 1 : 0);
    EXPECT_EQ(rig.firmware.image.IsOpen(), c.fileOpen);
    EXPECT_EQ(rig.log.IsOpen(), c.logOpen);
    EXPECT_EQ(rig.session.singleNumberVersion, c.singleAfter);
    EXPECT_EQ(rig.session.updateRunning, 0);
    // Held once at most, and let go before the ending's box whatever the ending.
    const auto hold = std::find(calls.begin(), calls.end(), "hold:1");
    const auto release = std::find(calls.begin(), calls.end(), "hold:0");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hold:1"), c.held ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hold:0"), c.held ? 1 : 0);
    if (c.held) {
      EXPECT_LT(hold, release);
      const auto box = std::find_if(calls.begin(), calls.end(), [](const std::string& x) { return x.rfind("box:", 0) == 0; });
      EXPECT_LT(release, box);
    }
  }
}

TEST(DialogRun, SuccessResetsTheBarBeforeItsBox) {
  DialogRig rig(Adapter(), File(8192, 0, 100));
  ASSERT_EQ(rig.Run().ending, UpdateEnding::Success);
  const std::vector<std::string> calls = {"button:0",   "ask:firmware V2.16", "hold:1", "progress:50", "progress:100",
                                          "hold:0", "progress:0", "box:" + ToUtf8(kUpdatedSuccessful), "label", "button:1"};
  EXPECT_EQ(rig.controls.calls, calls);
}

// The file is closed before the box that ends the run, so it is free while the box is up.
TEST(DialogRun, TheFileIsClosedBeforeTheResultBox) {
  DialogRig rig(Adapter(), File(8192, 0, 100));
  bool openAtBox = true;
  // The box is the dialog's AskUser with OK only: look at the file then.
  struct BoxSpy final : DialogControls {
    DialogRig& rig;
    bool& openAtBox;
    BoxSpy(DialogRig& r, bool& o) : rig(r), openAtBox(o) {}
    void EnableUpdateButton(bool) override {}
    void SetProgress(std::uint32_t) override {}
    void ShowResultLabel() override {}
    bool AskUser(std::u16string_view, bool okCancel) override {
      if (!okCancel) openAtBox = rig.firmware.image.IsOpen();
      return true;
    }
    std::uint16_t UiLanguage() override { return 1033; }
    OperationLog& Log() override { return rig.log; }
    void HoldOffShutdown(bool) override {}
  } spy(rig, openAtBox);
  DialogUpdateListener listener(spy, rig.firmware, rig.session);
  ASSERT_EQ(RunDialogUpdate(*rig.link, rig.family, rig.session, rig.firmware, listener, &rig.stop).ending,
            UpdateEnding::Success);
  EXPECT_FALSE(openAtBox);
}

TEST(DialogRun, OnlyOneRunHoldsTheAdapter) {
  DialogRig rig(Adapter(), File(4096, 0, 10));
  UpdateEnding second = UpdateEnding::Success;
  int runningDuringSecond = 0;
  rig.controls.onConfirm = [&] {
    second = rig.Run().ending;
    runningDuringSecond = rig.session.updateRunning;
  };
  EXPECT_EQ(rig.Run().ending, UpdateEnding::Success);
  EXPECT_EQ(second, UpdateEnding::NotRun);
  EXPECT_EQ(runningDuringSecond, 1) << "the refused run leaves the first one's flag alone";
  EXPECT_EQ(rig.model.StatsSnapshot().finishes, 1u);
  EXPECT_EQ(rig.session.updateRunning, 0);
}

TEST(DialogRun, NoDeviceLeavesEverythingAsItWas) {
  DialogRig rig(Adapter(), File(4096, 0, 10));
  rig.family.FlashLoader = 0;
  rig.session.singleNumberVersion = 1;
  EXPECT_EQ(rig.Run().ending, UpdateEnding::NoDevice);
  EXPECT_TRUE(rig.controls.calls.empty());
  EXPECT_TRUE(rig.firmware.image.IsOpen());
  EXPECT_EQ(rig.session.singleNumberVersion, 1);
  EXPECT_EQ(rig.session.updateRunning, 0);
  EXPECT_EQ(rig.model.StatsSnapshot().exchanges, 0u);
}

}  // namespace
}  // namespace korbex
