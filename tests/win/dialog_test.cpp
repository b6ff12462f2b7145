// The dialog driven from a second thread as a person would drive it, in a test build
// whose discovery finds the simulated adapter on a named pipe and whose file chooser
// returns generated files. Everything else is the program's own code: the dialog,
// its message map, CHid's overlapped I/O, the update worker, the message boxes.
//   win_dialog_test --expect-language=2052|1033   (run by run-with-xvfb)
#include <windows.h>
// (commctrl.h needs windows.h first)
#include <commctrl.h>
#include <dbt.h>
#include <shellapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "app/win/LocalizedText.h"
#include "app/win/UpdateDlg.h"
#include "app/win/Win32Files.h"
#include "sim/FirmwareFixture.h"
#include "support/engine_support.h"
#include "tests/win/support/PipeAdapter.h"
#include "tests/win/support/WindowDriver.h"
#include "text/Texts.h"

using namespace korbex;
using namespace korbex::wintest;
using namespace std::chrono_literals;

namespace {

LANGID expectedLanguage = 0;

std::string LanguageTag() { return expectedLanguage == kLanguageChineseSimplified ? "chinese" : "english"; }

// The texts the dialog should show, straight from the table.
std::wstring Expected(TextId id) { return Wide(LocalizedText(id, GetUserDefaultUILanguage())); }

std::wstring Utf16(std::u16string_view text) { return Wide(text); }

std::wstring TempPath(const wchar_t* name) {
  wchar_t directory[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, directory);
  return std::wstring(directory) + name;
}

void WriteFileBytes(const std::wstring& path, const test::Bytes& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  ASSERT_EQ(written, bytes.size());
}

// 1.txt beside this executable, found here independently of the program's code.
std::wstring LogPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path);
  return p.substr(0, p.rfind(L'\\')) + L"\\1.txt";
}

// Six blocks of section 1, two of section 2: "firmware V2.16".
test::Bytes MakeFirmwareFile() {
  sim::SectionSpec s1, s2, s3;
  s1.version = 2;
  s1.data = sim::PatternBytes(6 * kBlockSize - 300, 11);
  s2.version = 16;
  s2.loadAddress = 0x40000;
  s2.data = sim::PatternBytes(2 * kBlockSize - 5, 12);
  s3.version = 3;
  s3.loadAddress = 0x1000;
  s3.data = sim::PatternBytes(100, 13);
  return sim::BuildFirmwareFile({s1, s2, s3});
}

LRESULT Progress(HWND dialog) { return SendMessageW(Control(dialog, 1003), PBM_GETPOS, 0, 0); }

// The reason the system shows for the dialog's refusal to end the session; nothing
// when none is set. Wine 8.0 has no ShutdownBlockReasonQuery (and its
// ShutdownBlockReasonCreate records nothing): there, the reason the dialog gave.
std::optional<std::wstring> BlockReason(const CUpdateDlg& dialog, HWND window) {
  using Query = BOOL(WINAPI*)(HWND, LPWSTR, DWORD*);
  static const auto query =
      reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "ShutdownBlockReasonQuery")));
  if (!query) {
    const std::wstring given = dialog.ShutdownReason();
    return given.empty() ? std::nullopt : std::optional<std::wstring>(given);
  }
  wchar_t reason[512] = {};
  DWORD size = 512;
  if (!query(window, reason, &size)) return std::nullopt;
  return std::wstring(reason);
}

// A firmware path of Chinese folder names, longer than MAX_PATH; its folders are made.
std::wstring LongChinesePath(const wchar_t* fileName) {
  std::wstring path = TempPath(L"固件更新");
  for (int level = 0; path.size() < 300; ++level) {
    CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr);
    path += L"\\第" + std::to_wstring(level) + L"层文件夹接收器固件更新测试目录名称很长";
  }
  CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr);
  return path + L"\\" + fileName;
}

// What the system says of an error, as a message box would quote it.
std::wstring SystemText(DWORD error) {
  wchar_t text[512] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 512,
                           nullptr);
  while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L' ')) --n;
  return std::wstring(text, n);
}

// The simulated adapter on a pipe, the device list discovery sees, and the file the
// chooser hands out. Resets the program's process-wide state, as a new start would.
struct Rig {
  explicit Rig(std::uint16_t productId) {
    deviceFamily.FlashLoader = 0;
    deviceFamily.TwoStage = 0;
    deviceFamily.twoStageState = kStateNoSighting;
    updateSession.updateRunning = 0;
    updateSession.deviceVersion = kVersionNotRead;
    updateSession.singleNumberVersion = 0;
    firmwareFile.image.Close();
    operationLog.Close();
    config.productId = productId;
    config.versionMajor = 1;
    config.versionMinor = 2;
    model = std::make_unique<sim::AdapterModel>(config);
    adapter = std::make_unique<PipeAdapter>(model.get());
    Present(productId);
  }
  ~Rig() {
    firmwareFile.image.Close();
    operationLog.Close();
  }

  void Present(std::optional<std::uint16_t> productId) {
    std::lock_guard<std::mutex> lock(mutex);
    present.clear();
    if (productId) present.push_back({adapter->Path(), kVendorId, *productId});
  }
  void Choose(std::optional<std::wstring> path) {
    std::lock_guard<std::mutex> lock(mutex);
    chosen = std::move(path);
  }
  std::size_t Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
  void Attach(CUpdateDlg& dialog) {
    dialog.SetDeviceSource([this] {
      std::lock_guard<std::mutex> lock(mutex);
      return present;
    });
    dialog.SetFileChooser([this](const FirmwareFileRequest& request) {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(request);
      return chosen;
    });
  }
  bool FlashHolds(const test::Bytes& file) {
    bool equal = true;
    adapter->WithModel([&](sim::AdapterModel& m) {
      for (const auto& [address, bytes] : test::ExpectedBlocks(file, WrittenSet::Sections1And2, 0)) {
        equal = equal && m.ReadFlash(address, kBlockSize) == bytes;
      }
    });
    return equal;
  }

  sim::AdapterConfig config;
  std::unique_ptr<sim::AdapterModel> model;
  std::unique_ptr<PipeAdapter> adapter;
  std::mutex mutex;
  std::vector<HidDeviceInfo> present;
  std::optional<std::wstring> chosen;
  std::vector<FirmwareFileRequest> requests;
};

// An update's milestones (the bar moving, its result box) are awaited for as long as
// the update keeps talking to the adapter: on a starved machine every exchange takes
// far longer (the simulated adapter answers on this process's threads), yet an update
// that stalls sends nothing, and is caught idle seconds after it stalls.
bool WaitWhileTheUpdateTalks(Rig& rig, const std::function<bool()>& reached, std::chrono::seconds idle = 20s) {
  const auto cap = std::chrono::steady_clock::now() + 5min;
  for (;;) {
    const std::size_t sent = rig.adapter->ReceivedCount();
    if (WaitUntil(reached, idle)) return true;
    if (rig.adapter->ReceivedCount() == sent || std::chrono::steady_clock::now() > cap) return reached();
  }
}

// The box an update ends with, once one shows; expected names the one the case wants.
// Another ending's box fails here with its text, instead of a wait for a box that will
// not come.
HWND WaitForResultBox(Rig& rig, DWORD ui, HWND window, const std::wstring& expected) {
  const std::wstring endings[] = {Utf16(kUpdatedSuccessful), Utf16(kUpdatedFailed), Expected(kTextBootMode),
                                  Utf16(kFileMismatch)};
  HWND box = nullptr;
  std::wstring shown;
  WaitWhileTheUpdateTalks(rig, [&] {
    box = FindOwnedBox(ui, window);
    shown = box ? BoxMessage(box) : std::wstring();
    return box && std::find(std::begin(endings), std::end(endings), shown) != std::end(endings);
  });
  if (box && shown == expected) return box;
  testing::Message found;
  if (box) {
    found << "the box \"" << shown << "\"";
  } else {
    found << "no box";
  }
  ADD_FAILURE() << found << " where \"" << expected << "\" was awaited; bar at " << Progress(window) << ", "
                << rig.adapter->ReceivedCount() << " reports sent";
  return nullptr;
}

// The everyday start of an update: the button once it is enabled, then OK in the
// confirmation. False, with the step that did not come, when it could not start.
bool ClickUpdateAndConfirm(HWND window, DWORD ui) {
  if (!WaitUntil([&] { return IsWindowEnabled(Control(window, 1009)) != FALSE; })) {
    ADD_FAILURE() << "the Update button was not enabled";
    return false;
  }
  PostMessageW(Control(window, 1009), BM_CLICK, 0, 0);
  HWND box = WaitForBox(ui, window, L"firmware V2.16");
  if (!box) {
    ADD_FAILURE() << "no confirmation";
    return false;
  }
  PressButton(box, IDOK);
  return true;
}

// Answers whatever is still open and closes the dialog, so that a failed check
// never leaves the modal loop waiting for ever.
void CloseEverything(HWND window, DWORD uiThread, const std::atomic<bool>& ended) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ended) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the dialog did not close; giving up\n");
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    if (HWND box = FindOwnedBox(uiThread, window)) {
      PressButton(box, BoxMessage(box) == Expected(kTextAskStop) ? IDYES : IDOK);
    } else {
      PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Runs the dialog modally on this thread while drive(window, uiThread) runs on
// another; returns what DoModal returned.
INT_PTR RunDialog(CUpdateDlg& dialog, const std::function<void(HWND, DWORD)>& drive) {
  const DWORD uiThread = GetCurrentThreadId();
  std::atomic<bool> ended{false};
  std::thread driver([&] {
    HWND window = nullptr;
    WaitUntil([&] {
      for (HWND h : ThreadDialogs(uiThread)) {
        if (!GetWindow(h, GW_OWNER)) window = h;
      }
      return window != nullptr;
    });
    if (!window) {
      ADD_FAILURE() << "the dialog did not show";
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    drive(window, uiThread);
    CloseEverything(window, uiThread, ended);
  });
  const INT_PTR result = dialog.DoModal();
  ended = true;
  driver.join();
  return result;
}

TEST(Dialog, RunsInTheLanguageAskedFor) {
  // Guards the two runs: a locale that did not reach Wine would test English twice.
  EXPECT_EQ(GetUserDefaultUILanguage(), expectedLanguage);
}

TEST(Dialog, UpdateFromButtonToResult) {
  Rig rig(kProductTwoStage);
  const test::Bytes file = MakeFirmwareFile();
  const std::wstring firmwarePath = TempPath(L"korbex-dialog-update.dat");
  WriteFileBytes(firmwarePath, file);
  rig.Choose(firmwarePath);
  DeleteFileW(LogPath().c_str());
  wchar_t currentDirectory[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, currentDirectory);

  const std::wstring title = Expected(kTextTitle);
  const std::wstring versionCaption = title + L" (Device: v1.2)";
  CUpdateDlg dialog;
  rig.Attach(dialog);
  const INT_PTR result = RunDialog(dialog, [&](HWND window, DWORD ui) {
    HWND button = Control(window, 1009);
    HWND label = Control(window, -1);
    ASSERT_TRUE(button && label && Control(window, 1016) && Control(window, 1003));
    // At start: the version read from the adapter in the caption, texts in the
    // user's language, result label hidden, bar at 0 of 0..100, button enabled.
    ASSERT_TRUE(WaitUntil([&] { return WindowText(window) == versionCaption; })) << WindowText(window).size();
    EXPECT_EQ(WindowText(Control(window, 1016)), Expected(kTextInstructions));
    EXPECT_EQ(WindowText(label),
              Utf16(expectedLanguage == kLanguageChineseSimplified ? kResultLabelChinese : kUpdatedSuccessful));
    EXPECT_FALSE(IsWindowVisible(label));
    EXPECT_TRUE(IsWindowEnabled(button));
    EXPECT_EQ(WindowText(button), Utf16(kUpdateButtonText));
    EXPECT_EQ(Progress(window), 0);
    PBRANGE range{};
    SendMessageW(Control(window, 1003), PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 100);
    EXPECT_NE(dialog.hid.m_hDevNotify, nullptr) << "registered for device-change notices";
    EXPECT_TRUE(Screenshot("idle-" + LanguageTag()));

    PostMessageW(button, BM_CLICK, 0, 0);
    HWND box = WaitForBox(ui, window, L"firmware V2.16");
    ASSERT_NE(box, nullptr) << "no confirmation";
    EXPECT_EQ(WindowText(box), title);
    EXPECT_FALSE(IsWindowEnabled(button)) << "disabled while the update runs";
    {
      std::lock_guard<std::mutex> lock(rig.mutex);
      ASSERT_EQ(rig.requests.size(), 1u);
      const FirmwareFileRequest& request = rig.requests[0];
      EXPECT_EQ(request.owner, window);
      EXPECT_EQ(request.filterName, Expected(kTextFileType) + L"(*.dat)");
      EXPECT_EQ(request.filterPattern, L"*.dat");
      EXPECT_EQ(request.defaultExtension, L"*.*");
      EXPECT_EQ(request.initialDirectory, currentDirectory);
    }
    EXPECT_TRUE(Screenshot("confirm-" + LanguageTag()));
    PressButton(box, IDOK);

    // Mid-update: slow the adapter down (each reply 120 ms late, still inside the
    // 200 ms read time-out) so the picture holds still.
    ASSERT_TRUE(WaitWhileTheUpdateTalks(rig, [&] { return Progress(window) > 0; })) << "the bar never moved";
    rig.adapter->SetReplyDelay(120);
    // Two slowed replies later the bar moves only every 8 s or so.
    const std::size_t slowedFrom = rig.adapter->ReceivedCount();
    ASSERT_TRUE(WaitUntil([&] { return rig.adapter->ReceivedCount() >= slowedFrom + 2; })) << "the update stalled";
    const LRESULT position = Progress(window);
    EXPECT_GT(position, 0);
    EXPECT_LT(position, 100);
    EXPECT_FALSE(IsWindowEnabled(button));
    EXPECT_FALSE(IsWindowVisible(label));
    EXPECT_TRUE(Screenshot("progress-" + LanguageTag()));
    rig.adapter->SetReplyDelay(0);

    box = WaitForResultBox(rig, ui, window, Utf16(kUpdatedSuccessful));
    ASSERT_NE(box, nullptr) << "no success message";
    EXPECT_EQ(WindowText(box), title);
    EXPECT_EQ(Progress(window), 0) << "the bar is reset before the message";
    EXPECT_TRUE(Screenshot("success-" + LanguageTag()));
    PressButton(box, IDOK);
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(label) && IsWindowEnabled(button); }));
    EXPECT_TRUE(Screenshot("done-" + LanguageTag()));
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(rig.FlashHolds(file));
  // The update closed its log at the end: readable now, exactly the three lines.
  EXPECT_EQ(ReadFileBytes(LogPath()), LogFileBytes({kLogOpenFile, kLogOpenFileOk, kLogReadCrc}));
}

TEST(Dialog, RefusedFilesAndTheLog) {
  const std::wstring log = LogPath();
  const test::Bytes leftOver(200, 'x');
  const test::Bytes file = MakeFirmwareFile();
  const std::wstring shortPath = TempPath(L"korbex-dialog-short.dat");
  WriteFileBytes(shortPath, test::Bytes(file.begin(), file.begin() + 27));

  // A file another program holds without sharing, and a folder chosen as a file.
  const std::wstring heldPath = TempPath(L"korbex-dialog-held-open.dat");
  WriteFileBytes(heldPath, file);
  HANDLE holder = CreateFileW(heldPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const std::wstring folderPath = TempPath(L"korbex-dialog-folder.dat");
  CreateDirectoryW(folderPath.c_str(), nullptr);
  const std::wstring missingPath = TempPath(L"korbex-dialog-missing.dat");
  const std::wstring missingLongPath = LongChinesePath(L"不存在.dat");
  // A file that cannot be opened: its name and the system's reason.
  auto cannotOpen = [](const std::wstring& path, DWORD error) { return path + L"\r\n\r\n" + SystemText(error); };

  struct Case {
    const char* name;
    std::optional<std::wstring> chosen;
    std::optional<std::wstring> message;  // the box expected, if any
    std::optional<test::Bytes> logAfter;  // nullopt: untouched
  } const cases[] = {
      {"cancelled", std::nullopt, std::nullopt, std::nullopt},
      {"missing file", missingPath, cannotOpen(missingPath, ERROR_FILE_NOT_FOUND), LogFileBytes({kLogOpenFile})},
      {"missing, at a long Chinese path", missingLongPath, cannotOpen(missingLongPath, ERROR_FILE_NOT_FOUND),
       LogFileBytes({kLogOpenFile})},
      {"held by another program", heldPath, cannotOpen(heldPath, ERROR_SHARING_VIOLATION), LogFileBytes({kLogOpenFile})},
      {"a folder", folderPath, cannotOpen(folderPath, ERROR_ACCESS_DENIED), LogFileBytes({kLogOpenFile})},
      {"27 bytes", shortPath, Utf16(kFileMismatch), LogFileBytes({kLogOpenFile, kLogOpenFileOk, kFileMismatch})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(kProductTwoStage);
    WriteFileBytes(log, leftOver);
    rig.Choose(c.chosen);
    CUpdateDlg dialog;
    rig.Attach(dialog);
    RunDialog(dialog, [&](HWND window, DWORD ui) {
      ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Control(window, 1009)) != FALSE; }));
      const std::size_t sentBefore = rig.adapter->ReceivedCount();
      PostMessageW(Control(window, 1009), BM_CLICK, 0, 0);
      ASSERT_TRUE(WaitUntil([&] { return rig.Requests() == 1; }));
      if (c.message) {
        HWND box = WaitForBox(ui, window, *c.message);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(WindowText(box), Expected(kTextTitle));
        PressButton(box, IDOK);
        EXPECT_TRUE(WaitUntil([&] { return FindOwnedBox(ui, window) == nullptr; }));
      } else {
        // Returns once the click's handler has returned on the UI thread (or, were a
        // message box up, from inside the box's own loop).
        SendMessageW(window, WM_NULL, 0, 0);
        EXPECT_EQ(FindOwnedBox(ui, window), nullptr) << "nothing is shown";
      }
      EXPECT_FALSE(IsWindowVisible(Control(window, -1)));
      EXPECT_TRUE(IsWindowEnabled(Control(window, 1009)));
      EXPECT_FALSE(dialog.WorkerAlive()) << "no worker was started";
      EXPECT_EQ(rig.adapter->ReceivedCount(), sentBefore) << "no worker talked to the adapter";
    });
    operationLog.Close();  // the program keeps it open until it ends
    EXPECT_EQ(ReadFileBytes(log), c.logAfter ? *c.logAfter : leftOver);
  }
  CloseHandle(holder);
  RemoveDirectoryW(folderPath.c_str());
}

// 1.txt goes into the executable's own folder however deep it is, never into a folder
// that is a cut-short copy of the real one.
TEST(Dialog, TheLogGoesBesideTheExecutableWhateverItsPathLength) {
  const std::wstring deep = L"C:\\" + std::wstring(120, L'a') + L"\\" + std::wstring(150, L'b');
  const struct {
    std::wstring executable, log;
  } cases[] = {
      {L"C:\\Tools\\KorbexUpdate.exe", L"C:\\Tools\\1.txt"},
      {deep + L"\\KorbexUpdate.exe", deep + L"\\1.txt"},
      {L"\\\\?\\" + deep + L"\\KorbexUpdate.exe", L"\\\\?\\" + deep + L"\\1.txt"},
      {L"\\\\server\\share\\KorbexUpdate.exe", L"\\\\server\\share\\1.txt"},
      {L"KorbexUpdate.exe", L"\\1.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(OperationLogPathBeside(c.executable), c.log) << c.executable;
  // The running program's own path, as the system gives it.
  EXPECT_EQ(OperationLogPath(), LogPath());
}

TEST(Dialog, ClosingDuringAnUpdateAsksFirstThenStopsTheWorker) {
  Rig rig(kProductTwoStage);
  const std::wstring firmwarePath = TempPath(L"korbex-dialog-close.dat");
  WriteFileBytes(firmwarePath, MakeFirmwareFile());
  rig.Choose(firmwarePath);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  const std::wstring question = Expected(kTextAskStop);
  const INT_PTR result = RunDialog(dialog, [&](HWND window, DWORD ui) {
    ASSERT_TRUE(ClickUpdateAndConfirm(window, ui));
    ASSERT_TRUE(WaitWhileTheUpdateTalks(rig, [&] { return Progress(window) > 0; }));
    rig.adapter->SetReplyDelay(20);

    // Esc: asked first; "No" goes on with the update.
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    HWND box = WaitForBox(ui, window, question);
    ASSERT_NE(box, nullptr) << "closing during an update must ask";
    EXPECT_EQ(WindowText(box), Expected(kTextTitle));
    PressButton(box, IDNO);
    ASSERT_TRUE(WaitUntil([&] { return FindOwnedBox(ui, window) == nullptr; }));
    const std::size_t sent = rig.adapter->ReceivedCount();
    EXPECT_TRUE(WaitUntil([&] { return rig.adapter->ReceivedCount() > sent + 5; })) << "the update goes on";
    EXPECT_TRUE(IsWindow(window));

    // The close box: "Yes" stops the worker and ends the dialog.
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    box = WaitForBox(ui, window, question);
    ASSERT_NE(box, nullptr);
    PressButton(box, IDYES);
  });
  EXPECT_EQ(result, IDCANCEL);
  // DoModal returned only after the worker ended: its thread is gone, so nothing more
  // reaches the adapter.
  const std::size_t sent = rig.adapter->ReceivedCount();
  EXPECT_FALSE(dialog.WorkerAlive());
  EXPECT_EQ(rig.adapter->ReceivedCount(), sent);
  EXPECT_EQ(updateSession.updateRunning, 0);
}

// Esc, the close box and Alt+F4 during the write pass and during the wait before
// Finish: the question first ("No" goes on); "Yes" stops the worker between two
// exchanges and ends the dialog; a second run then updates the adapter. The firmware
// file is at a Chinese path longer than MAX_PATH; one second run has no 1.txt to write
// (a folder of that name is in its place) and updates all the same.
TEST(Dialog, EveryWayOfClosingDuringAnUpdateAsksAndAnInsistedStopLeavesItUpdatable) {
  if (expectedLanguage == kLanguageChineseSimplified) GTEST_SKIP() << "language-independent: run in English only";
  struct Case {
    const char* name;
    void (*press)(HWND window);
    bool atFinishWait;  // insist during the wait before Finish, else in the write pass
    bool logBlocked;    // the second run finds a folder where 1.txt goes
  } const cases[] = {
      {"Esc", [](HWND w) { PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0x00010001); }, false, false},
      {"close box", [](HWND w) { PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0); }, true, true},
      {"Alt+F4", [](HWND w) { PostMessageW(w, WM_SYSKEYDOWN, VK_F4, 0x203E0001); }, true, false},
  };
  const test::Bytes file = MakeFirmwareFile();
  const std::wstring firmwarePath = LongChinesePath(L"固件.dat");
  ASSERT_GT(firmwarePath.size(), static_cast<std::size_t>(MAX_PATH));
  WriteFileBytes(L"\\\\?\\" + firmwarePath, file);
  const std::wstring question = Expected(kTextAskStop);
  auto sent = [](Rig& rig, BootCommand command) {
    for (const Report& r : rig.adapter->Received()) {
      if (r.size() == 65 && r[1] == kReportKind && r[2] == static_cast<std::uint8_t>(command)) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(kProductTwoStage);
    rig.Choose(firmwarePath);
    {
      CUpdateDlg dialog;
      rig.Attach(dialog);
      const INT_PTR result = RunDialog(dialog, [&](HWND window, DWORD ui) {
        ASSERT_TRUE(ClickUpdateAndConfirm(window, ui)) << "the file at the long Chinese path was not taken";
        ASSERT_TRUE(WaitWhileTheUpdateTalks(rig, [&] { return Progress(window) > 0; }));
        rig.adapter->SetReplyDelay(20);
        c.press(window);
        HWND box = WaitForBox(ui, window, question);
        ASSERT_NE(box, nullptr) << "no question in the write pass";
        PressButton(box, IDNO);
        ASSERT_TRUE(WaitUntil([&] { return FindOwnedBox(ui, window) == nullptr; }));
        const std::size_t goesOn = rig.adapter->ReceivedCount();
        EXPECT_TRUE(WaitUntil([&] { return rig.adapter->ReceivedCount() > goesOn + 5; })) << "the update goes on";
        if (c.atFinishWait) {
          rig.adapter->SetReplyDelay(0);
          // SetImageInfo sent: the worker waits 2 s before Finish.
          ASSERT_TRUE(WaitUntil([&] { return sent(rig, BootCommand::SetImageInfo); }, 60s));
          c.press(window);
          box = WaitForBox(ui, window, question, 1500ms);
          ASSERT_NE(box, nullptr) << "no question in the wait before Finish";
          EXPECT_FALSE(sent(rig, BootCommand::Finish));
        } else {
          c.press(window);
          box = WaitForBox(ui, window, question);
          ASSERT_NE(box, nullptr) << "no question the second time";
        }
        PressButton(box, IDYES);
      });
      EXPECT_EQ(result, IDCANCEL);
      EXPECT_FALSE(dialog.WorkerAlive());
      const std::size_t after = rig.adapter->ReceivedCount();
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(rig.adapter->ReceivedCount(), after) << "the worker went on after the dialog ended";
      // The wait before Finish is not cut short: Finish follows it, and the adapter has the file.
      EXPECT_EQ(sent(rig, BootCommand::Finish), c.atFinishWait);
      EXPECT_EQ(rig.FlashHolds(file), c.atFinishWait);
    }
    firmwareFile.image.Close();
    operationLog.Close();
    if (c.logBlocked) {
      DeleteFileW(LogPath().c_str());
      ASSERT_TRUE(CreateDirectoryW(LogPath().c_str(), nullptr));
    }
    // The program started again: the same adapter, the same file.
    CUpdateDlg again;
    rig.Attach(again);
    RunDialog(again, [&](HWND window, DWORD ui) {
      ASSERT_TRUE(ClickUpdateAndConfirm(window, ui));
      HWND box = WaitForResultBox(rig, ui, window, Utf16(kUpdatedSuccessful));
      ASSERT_NE(box, nullptr) << "the second run did not update the adapter";
      PressButton(box, IDOK);
      EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(Control(window, -1)) && IsWindowEnabled(Control(window, 1009)); }));
    });
    EXPECT_TRUE(rig.FlashHolds(file));
    if (c.logBlocked) {
      operationLog.Close();
      EXPECT_NE(GetFileAttributesW(LogPath().c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u) << "no 1.txt was written";
      EXPECT_TRUE(RemoveDirectoryW(LogPath().c_str()));
    }
  }
}

// A second copy of the program started during an update finds the same adapter, asks
// it nothing (the first holds it) and leaves the update alone. The copy is this test
// program in its --second-instance mode: the dialog, its discovery finding the pipe.
TEST(Dialog, ASecondProgramStartedDuringAnUpdateLeavesItAlone) {
  if (expectedLanguage == kLanguageChineseSimplified) GTEST_SKIP() << "language-independent: run in English only";
  Rig rig(kProductTwoStage);
  const test::Bytes file = MakeFirmwareFile();
  const std::wstring firmwarePath = TempPath(L"korbex-dialog-second.dat");
  WriteFileBytes(firmwarePath, file);
  rig.Choose(firmwarePath);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  RunDialog(dialog, [&](HWND window, DWORD ui) {
    ASSERT_TRUE(ClickUpdateAndConfirm(window, ui));
    ASSERT_TRUE(WaitWhileTheUpdateTalks(rig, [&] { return Progress(window) > 0; }));
    rig.adapter->SetReplyDelay(30);
    const std::size_t before = rig.adapter->ReceivedCount();

    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --second-instance=" + rig.adapter->Path();
    commandLine += L" --choose=\"" + firmwarePath + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION second{};
    ASSERT_TRUE(CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &second));
    HWND other = nullptr;
    EXPECT_TRUE(WaitUntil([&] {
      for (HWND h : ProcessDialogs(second.dwProcessId)) other = h;
      return other != nullptr;
    }));
    if (other) {
      // Shown as with an adapter that did not tell its version: the plain title.
      EXPECT_EQ(WindowText(other), Expected(kTextTitle));
      // Its button, pressed with the same file: the file is the first one's until it
      // ends, so it is refused by name and reason; nothing else is touched.
      // The version is unread, so the button stays as the template has it: enabled.
      EXPECT_TRUE(IsWindowEnabled(Control(other, 1009)));
      PostMessageW(Control(other, 1009), BM_CLICK, 0, 0);
      const DWORD otherThread = GetWindowThreadProcessId(other, nullptr);
      HWND refused = WaitForBox(otherThread, other, firmwarePath + L"\r\n\r\n" + SystemText(ERROR_SHARING_VIOLATION));
      EXPECT_NE(refused, nullptr) << "the second program did not say why it cannot use the file";
      if (refused) PressButton(refused, IDOK);
      EXPECT_TRUE(WaitUntil([&] { return FindOwnedBox(otherThread, other) == nullptr; }));
      PostMessageW(other, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    EXPECT_EQ(WaitForSingleObject(second.hProcess, 30000), WAIT_OBJECT_0);
    DWORD exitCode = 1;
    GetExitCodeProcess(second.hProcess, &exitCode);
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(second.hThread);
    CloseHandle(second.hProcess);
    const auto received = rig.adapter->Received();
    for (std::size_t i = before; i < received.size(); ++i) {
      EXPECT_FALSE(received[i].size() == 65 && received[i][1] == 0x05 && received[i][2] == 0x21)
          << "the second program asked the version mid-update";
    }
    rig.adapter->SetReplyDelay(0);
    HWND box = WaitForBox(ui, window, Utf16(kUpdatedSuccessful), 60s);
    ASSERT_NE(box, nullptr) << "the update was disturbed";
    PressButton(box, IDOK);
  });
  EXPECT_TRUE(rig.FlashHolds(file));
  // The first program's log, held by it, was not taken over.
  EXPECT_EQ(ReadFileBytes(LogPath()), LogFileBytes({kLogOpenFile, kLogOpenFileOk, kLogReadCrc}));
}

// From the write pass to the end of the run the session's end is refused, with a
// reason in the user's language; at the ending (before its box) it is let go.
TEST(Dialog, AnUpdateHoldsOffTheSessionsEndUntilItEnds) {
  Rig rig(kProductTwoStage);
  const test::Bytes file = MakeFirmwareFile();
  const std::wstring firmwarePath = TempPath(L"korbex-dialog-session.dat");
  WriteFileBytes(firmwarePath, file);
  rig.Choose(firmwarePath);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  const std::wstring reason = Utf16(kShutdownBlockReason.In(GetUserDefaultUILanguage()));
  RunDialog(dialog, [&](HWND window, DWORD ui) {
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Control(window, 1009)) != FALSE; }));
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE) << "idle: nothing to hold off";
    EXPECT_EQ(BlockReason(dialog, window), std::nullopt);
    PostMessageW(Control(window, 1009), BM_CLICK, 0, 0);
    HWND box = WaitForBox(ui, window, L"firmware V2.16");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE) << "nothing written yet";
    PressButton(box, IDOK);
    ASSERT_TRUE(WaitWhileTheUpdateTalks(rig, [&] { return Progress(window) > 0; }));
    rig.adapter->SetReplyDelay(20);
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), FALSE);
    EXPECT_EQ(BlockReason(dialog, window), reason);
    // Refused by another program: the session goes on, and so does the update.
    SendMessageW(window, WM_ENDSESSION, FALSE, 0);
    const std::size_t sent = rig.adapter->ReceivedCount();
    EXPECT_TRUE(WaitUntil([&] { return rig.adapter->ReceivedCount() > sent + 5; }));
    rig.adapter->SetReplyDelay(0);

    box = WaitForBox(ui, window, Utf16(kUpdatedSuccessful), 60s);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE) << "let go before the result box";
    EXPECT_EQ(BlockReason(dialog, window), std::nullopt);
    PressButton(box, IDOK);
  });
  EXPECT_TRUE(rig.FlashHolds(file));
}

// The session ends anyway (the user forced it): the worker stops between two
// exchanges, the log says why, and the dialog ends as an insisted Esc ends it.
TEST(Dialog, TheSessionEndingAnywayStopsTheUpdate) {
  Rig rig(kProductTwoStage);
  const std::wstring firmwarePath = TempPath(L"korbex-dialog-session-end.dat");
  WriteFileBytes(firmwarePath, MakeFirmwareFile());
  rig.Choose(firmwarePath);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  const INT_PTR result = RunDialog(dialog, [&](HWND window, DWORD ui) {
    ASSERT_TRUE(ClickUpdateAndConfirm(window, ui));
    ASSERT_TRUE(WaitWhileTheUpdateTalks(rig, [&] { return Progress(window) > 0; }));
    rig.adapter->SetReplyDelay(20);
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), FALSE);
    SendMessageW(window, WM_ENDSESSION, TRUE, 0);
    // The handler returned: the worker is over and the dialog is ending.
    EXPECT_FALSE(dialog.WorkerAlive());
    EXPECT_EQ(FindOwnedBox(ui, window), nullptr) << "no box at the session's end";
  });
  EXPECT_EQ(result, IDCANCEL);
  const std::size_t sent = rig.adapter->ReceivedCount();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.adapter->ReceivedCount(), sent) << "nothing sent after the stop";
  EXPECT_EQ(updateSession.updateRunning, 0);
  operationLog.Close();
  EXPECT_EQ(ReadFileBytes(LogPath()), LogFileBytes({kLogOpenFile, kLogOpenFileOk, kLogReadCrc, kLogSessionEnded}));
}

TEST(Dialog, DeviceChangesFollowTheAdapter) {
  Rig rig(kProductTwoStage);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  const std::wstring title = Expected(kTextTitle);
  const std::wstring versionCaption = title + L" (Device: v1.2)";
  RunDialog(dialog, [&](HWND window, DWORD) {
    HWND button = Control(window, 1009);
    ASSERT_TRUE(WaitUntil([&] { return WindowText(window) == versionCaption; }));
    auto notice = [&](WPARAM event) { return SendMessageW(window, WM_DEVICECHANGE, event, 0); };

    rig.Present(std::nullopt);
    EXPECT_EQ(notice(DBT_DEVICEREMOVECOMPLETE), TRUE);
    EXPECT_FALSE(IsWindowEnabled(button));
    EXPECT_EQ(WindowText(window), title);

    const int connections = rig.adapter->TotalConnections();
    rig.Present(kProductTwoStage);
    EXPECT_EQ(notice(DBT_DEVICEARRIVAL), TRUE);
    EXPECT_TRUE(WaitUntil([&] { return WindowText(window) == versionCaption; })) << "version read again";
    EXPECT_TRUE(IsWindowEnabled(button));
    EXPECT_EQ(rig.adapter->TotalConnections(), connections + 2) << "the channel was opened anew";

    rig.Present(std::nullopt);
    notice(DBT_DEVNODES_CHANGED);
    EXPECT_FALSE(IsWindowEnabled(button));
    EXPECT_EQ(WindowText(window), title);
    rig.Present(kProductTwoStage);
    notice(DBT_DEVNODES_CHANGED);
    EXPECT_TRUE(IsWindowEnabled(button)) << "a version is known and no update runs";
    EXPECT_EQ(WindowText(window), title);

    // Other notices run discovery and change nothing else.
    rig.Present(std::nullopt);
    notice(DBT_CONFIGCHANGED);
    EXPECT_TRUE(IsWindowEnabled(button));
    EXPECT_EQ(WindowText(window), title);
    EXPECT_EQ(rig.adapter->TotalConnections(), connections + 2);
  });
}

// At the display's DPI (run-with-xvfb sets Wine's LogPixels): every control inside the
// client area, none overlapping another, every text fitting its control in the font
// the dialog has. A screenshot named after the language and the DPI.
TEST(Dialog, ControlsFitAtTheDisplaysDpi) {
  Rig rig(kProductTwoStage);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  RunDialog(dialog, [&](HWND window, DWORD) {
    ASSERT_TRUE(WaitUntil([&] { return WindowText(window) == Expected(kTextTitle) + L" (Device: v1.2)"; }));
    RECT client{};
    GetClientRect(window, &client);
    struct Placed {
      HWND control;
      RECT rect;
    };
    std::vector<Placed> placed;
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
      RECT r{};
      GetWindowRect(child, &r);
      MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
      placed.push_back({child, r});
    }
    ASSERT_EQ(placed.size(), 4u);
    for (std::size_t i = 0; i < placed.size(); ++i) {
      const Placed& p = placed[i];
      SCOPED_TRACE(GetDlgCtrlID(p.control));
      EXPECT_TRUE(p.rect.left >= client.left && p.rect.top >= client.top && p.rect.right <= client.right &&
                  p.rect.bottom <= client.bottom)
          << "outside the client area";
      for (std::size_t j = i + 1; j < placed.size(); ++j) {
        RECT both{};
        EXPECT_FALSE(IntersectRect(&both, &p.rect, &placed[j].rect)) << "overlaps " << GetDlgCtrlID(placed[j].control);
      }
      const std::wstring text = WindowText(p.control);
      if (text.empty()) continue;
      // The room the text needs in the control's own font, broken into lines as a
      // static control breaks it (a push button's one line, less its frame).
      const bool button = GetDlgCtrlID(p.control) == 1009;
      RECT inside{};
      GetClientRect(p.control, &inside);
      if (button) InflateRect(&inside, -GetSystemMetrics(SM_CXEDGE) * 2, -GetSystemMetrics(SM_CYEDGE) * 2);
      HDC dc = GetDC(p.control);
      HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(p.control, WM_GETFONT, 0, 0)));
      RECT need{0, 0, inside.right - inside.left, 0};
      DrawTextW(dc, text.c_str(), -1, &need, DT_CALCRECT | (button ? DT_SINGLELINE : DT_WORDBREAK | DT_EXPANDTABS));
      SelectObject(dc, old);
      ReleaseDC(p.control, dc);
      EXPECT_LE(need.right - need.left, inside.right - inside.left) << "text wider than its control";
      EXPECT_LE(need.bottom - need.top, inside.bottom - inside.top) << "text taller than its control";
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    ShowWindow(Control(window, -1), SW_SHOW);  // the result label too, as after an update
    EXPECT_TRUE(Screenshot("layout-" + LanguageTag() + "-" + std::to_string(dpi)));
  });
}

// The caption text is built without the line feed its format ends in (a title bar
// draws a line feed as a box after the version).
TEST(Dialog, TitleBarShowsTheVersionWithoutTheCaptionsLineFeed) {
  Rig rig(kProductTwoStage);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  const std::wstring versionTitle = Expected(kTextTitle) + L" (Device: v1.2)";
  RunDialog(dialog, [&](HWND window, DWORD) {
    ASSERT_TRUE(WaitUntil([&] { return WindowText(window).rfind(versionTitle, 0) == 0; }))
        << "no version in the title: " << WindowText(window).size() << " characters";
    const std::wstring shown = WindowText(window);
    EXPECT_EQ(shown, versionTitle);
    EXPECT_NE(shown.back(), L'\n');
    EXPECT_NE(shown.back(), L'\r');
    EXPECT_EQ(dialog.deviceCaption, versionTitle) << "the caption text is built without a line feed";
  });
}

TEST(Dialog, AnAdapterThatNeverAnswersItsVersionDoesNotHoldTheDialog) {
  std::vector<sim::FaultSpec> faults;
  std::string error;
  ASSERT_TRUE(sim::ParseFaults("Drop:Version@1x*", faults, error)) << error;
  Rig rig(kProductTwoStage);
  rig.config.faults = faults;
  rig.adapter.reset();
  rig.model = std::make_unique<sim::AdapterModel>(rig.config);
  rig.adapter = std::make_unique<PipeAdapter>(rig.model.get());
  rig.Present(kProductTwoStage);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  const auto start = std::chrono::steady_clock::now();
  RunDialog(dialog, [&](HWND window, DWORD) {
    // The query gave up (each attempt one 200 ms read time-out): the dialog is up,
    // with the plain title and no version.
    const auto shownAfter = std::chrono::steady_clock::now() - start;
    EXPECT_LT(shownAfter, 10s);
    EXPECT_EQ(WindowText(window), Expected(kTextTitle));
    EXPECT_EQ(updateSession.deviceVersion, kVersionNotRead);
    std::size_t versionRequests = 0;
    for (const Report& report : rig.adapter->Received()) {
      versionRequests += report.size() == 65 && report[1] == 0x05 && report[2] == 0x21;
    }
    EXPECT_EQ(versionRequests, 1u);
  });
}

TEST(Dialog, AnAdapterAnotherProgramHoldsIsAskedNothing) {
  Rig rig(kProductTwoStage);
  const test::Bytes file = MakeFirmwareFile();
  const std::wstring firmwarePath = TempPath(L"korbex-dialog-held.dat");
  WriteFileBytes(firmwarePath, file);
  rig.Choose(firmwarePath);
  const std::wstring title = Expected(kTextTitle);
  const std::wstring versionCaption = title + L" (Device: v1.2)";
  // Another program (korbex-update, say) holds the adapter when the dialog starts.
  AdapterLock other;
  ASSERT_EQ(TakeAdapter(other, rig.adapter->Path()), AdapterLockStatus::Held);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  RunDialog(dialog, [&](HWND window, DWORD ui) {
    HWND button = Control(window, 1009);
    HWND label = Control(window, -1);
    // The version query sent nothing: the plain title, as for an unread version.
    EXPECT_EQ(WindowText(window), title);
    EXPECT_EQ(updateSession.deviceVersion, kVersionNotRead);
    EXPECT_EQ(rig.adapter->ReceivedCount(), 0u);

    // The other program ends; the adapter's next arrival reads the version.
    other.Release();
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    ASSERT_TRUE(WaitUntil([&] { return WindowText(window) == versionCaption && IsWindowEnabled(button); }));

    // It takes the adapter again before the user clicks: the update fails before
    // sending anything, and the dialog stays usable.
    ASSERT_EQ(TakeAdapter(other, rig.adapter->Path()), AdapterLockStatus::Held);
    const std::size_t sentBefore = rig.adapter->ReceivedCount();
    PostMessageW(button, BM_CLICK, 0, 0);
    HWND box = WaitForBox(ui, window, Utf16(kUpdatedFailed));
    ASSERT_NE(box, nullptr) << "no failure box";
    EXPECT_EQ(WindowText(box), title);
    PressButton(box, IDOK);
    EXPECT_TRUE(WaitUntil([&] { return FindOwnedBox(ui, window) == nullptr; }));
    EXPECT_TRUE(IsWindowEnabled(button));
    EXPECT_FALSE(IsWindowVisible(label));
    EXPECT_FALSE(dialog.WorkerAlive());
    EXPECT_EQ(rig.adapter->ReceivedCount(), sentBefore) << "a refused update sent reports";

    // Let go: the same button now updates.
    other.Release();
    PostMessageW(button, BM_CLICK, 0, 0);
    box = WaitForBox(ui, window, L"firmware V2.16");
    ASSERT_NE(box, nullptr) << "no confirmation";
    PressButton(box, IDOK);
    box = WaitForResultBox(rig, ui, window, Utf16(kUpdatedSuccessful));
    ASSERT_NE(box, nullptr) << "no success message";
    PressButton(box, IDOK);
  });
  EXPECT_TRUE(rig.FlashHolds(file));
}

TEST(Dialog, ArrivalDuringAnUpdateWaitsForTheWorker) {
  Rig rig(kProductTwoStage);
  const test::Bytes file = MakeFirmwareFile();
  const std::wstring firmwarePath = TempPath(L"korbex-dialog-arrival.dat");
  WriteFileBytes(firmwarePath, file);
  rig.Choose(firmwarePath);
  CUpdateDlg dialog;
  rig.Attach(dialog);
  const std::wstring versionCaption = Expected(kTextTitle) + L" (Device: v1.2)";
  RunDialog(dialog, [&](HWND window, DWORD ui) {
    HWND button = Control(window, 1009);
    ASSERT_TRUE(WaitUntil([&] { return WindowText(window) == versionCaption; }));
    PostMessageW(button, BM_CLICK, 0, 0);
    HWND box = WaitForBox(ui, window, L"firmware V2.16");
    ASSERT_NE(box, nullptr);
    PressButton(box, IDOK);
    ASSERT_TRUE(WaitWhileTheUpdateTalks(rig, [&] { return Progress(window) > 0; }));
    rig.adapter->SetReplyDelay(10);

    // The adapter shows up under its other product id mid-update: found, but the
    // channel is not reopened under the worker.
    const int connections = rig.adapter->TotalConnections();
    rig.Present(kProductFlashLoader);
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    EXPECT_EQ(rig.adapter->TotalConnections(), connections);
    EXPECT_FALSE(IsWindowEnabled(button)) << "no second update while one runs";
    // A click that still reaches the dialog does not open another file.
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(1009, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    EXPECT_EQ(rig.Requests(), 1u);
    rig.adapter->SetReplyDelay(0);

    box = WaitForResultBox(rig, ui, window, Utf16(kUpdatedSuccessful));
    ASSERT_NE(box, nullptr) << "the update was disturbed";
    PressButton(box, IDOK);
    // Then the arrival is answered: channel reopened, version read.
    EXPECT_TRUE(WaitUntil([&] { return rig.adapter->TotalConnections() == connections + 2; }));
    EXPECT_TRUE(WaitUntil([&] { return WindowText(window) == versionCaption; }));
  });
  EXPECT_TRUE(rig.FlashHolds(file));
}

// The real file chooser (the modern common dialog): one filter, "*.dat", started in
// the folder given; a typed name comes back as a full path, Cancel as nothing.
TEST(Dialog, FileChooserOffersFirmwareFiles) {
  const std::wstring folder = TempPath(L"");
  const std::wstring path = TempPath(L"korbex-chooser.dat");
  WriteFileBytes(path, MakeFirmwareFile());
  FirmwareFileRequest request;
  request.filterName = Expected(kTextFileType) + L"(*.dat)";
  request.filterPattern = L"*.dat";
  request.defaultExtension = L"*.*";
  request.initialDirectory = folder.substr(0, folder.size() - 1);

  const DWORD uiThread = GetCurrentThreadId();
  for (const bool choose : {true, false}) {
    SCOPED_TRACE(choose ? "chosen" : "cancelled");
    std::thread driver([&] {
      HWND chooser = nullptr;
      const bool shown = WaitUntil([&] {
        const auto dialogs = ThreadDialogs(uiThread);
        chooser = dialogs.empty() ? nullptr : dialogs.front();
        return chooser != nullptr;
      });
      if (!shown) {
        ADD_FAILURE() << "no file dialog";
        return;
      }
      // Every text of the dialog's controls, to find the filter and the name box.
      struct Found {
        std::vector<std::wstring> texts;
        HWND nameBox = nullptr;
      } found;
      EnumChildWindows(
          chooser,
          [](HWND child, LPARAM data) -> BOOL {
            auto* f = reinterpret_cast<Found*>(data);
            const std::wstring cls = ClassName(child);
            if (_wcsicmp(cls.c_str(), L"ComboBox") == 0) {
              const LRESULT count = SendMessageW(child, CB_GETCOUNT, 0, 0);
              for (LRESULT i = 0; i < count; ++i) {
                std::wstring item(static_cast<std::size_t>(SendMessageW(child, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
                item.resize(static_cast<std::size_t>(
                    SendMessageW(child, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()))));
                f->texts.push_back(item);
              }
            }
            if (_wcsicmp(cls.c_str(), L"Edit") == 0 && IsWindowVisible(child) && !f->nameBox) f->nameBox = child;
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&found));
      bool filterShown = false;
      for (const auto& text : found.texts) filterShown |= text.find(request.filterName) != std::wstring::npos;
      EXPECT_TRUE(filterShown) << "filter \"File type(*.dat)\" not offered";
      if (choose) {
        EXPECT_TRUE(Screenshot("chooser-" + LanguageTag()));
      }
      if (choose && found.nameBox) {
        SendMessageW(found.nameBox, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"korbex-chooser.dat"));
        PressButton(chooser, IDOK);
      } else {
        EXPECT_TRUE(!choose || found.nameBox) << "no name box";
        PressButton(chooser, IDCANCEL);
      }
      // Whatever happened, do not leave the dialog open.
      if (!WaitUntil([&] { return !IsWindow(chooser); }, 10s)) PostMessageW(chooser, WM_CLOSE, 0, 0);
    });
    const std::optional<std::wstring> result = ChooseFirmwareFile(request);
    driver.join();
    if (choose) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(_wcsicmp(result->c_str(), path.c_str()), 0) << result->size();
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
}

}  // namespace

// The --second-instance=PIPE mode: the dialog as a second copy of the program would run
// it, its discovery finding the adapter on that pipe, until it is closed.
int RunSecondInstance(const std::string& pipe, const std::wstring& chosen) {
  const std::wstring path(pipe.begin(), pipe.end());
  AfxEnableControlContainer();
  {
    CUpdateDlg dialog;
    dialog.SetDeviceSource([path] { return std::vector<HidDeviceInfo>{{path, kVendorId, kProductTwoStage}}; });
    dialog.SetFileChooser([chosen](const FirmwareFileRequest&) { return std::optional<std::wstring>(chosen); });
    if (dialog.DoModal() == -1) return 2;
  }
  AfxTermControlContainer();
  return 0;
}

int main(int argc, char** argv) {
  // The file of --choose= as the command line gives it (wide: it may be any path).
  int wideCount = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  std::wstring chosen;
  for (int i = 1; wide && i < wideCount; ++i) {
    if (std::wstring_view(wide[i]).substr(0, 9) == L"--choose=") chosen = wide[i] + 9;
  }
  if (wide) LocalFree(wide);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--second-instance=", 0) == 0) return RunSecondInstance(arg.substr(18), chosen);
  }
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--expect-language=", 0) == 0) expectedLanguage = static_cast<LANGID>(std::stoi(arg.substr(18)));
  }
  AfxEnableControlContainer();
  const int result = RUN_ALL_TESTS();
  AfxTermControlContainer();
  return result;
}
