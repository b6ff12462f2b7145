// KorbexUpdate.exe as built: started with no adapter present, and its dialog 102
// created from the executable's own resources.
//   win_program_test <path of KorbexUpdate.exe>   (run by run-with-xvfb)
#include <windows.h>
// (commctrl.h needs windows.h first)
#include <commctrl.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/win/LocalizedText.h"
#include "tests/win/support/PipeAdapter.h"
#include "tests/win/support/WindowDriver.h"
#include "text/Texts.h"

using namespace korbex;
using namespace korbex::wintest;
using namespace std::chrono_literals;

namespace {

// The Windows form of the path given as argv[1], set by main before any test runs.
std::wstring executablePath;

// Without an adapter the main dialog must appear within 60 s with the plain title, button 1009
// disabled, bar 1003 at 0, static -1 hidden, and the instructions in the user's UI language; the
// close box must then end the program with exit code 0.
TEST(Program, WithoutAnAdapterTheButtonIsDisabled) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The path is quoted so that spaces in it do not split the program's own argv[0].
  std::wstring commandLine = L"\"" + executablePath + L"\"";
  ASSERT_TRUE(CreateProcessW(executablePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  HWND window = nullptr;
  const bool shown = WaitUntil(
      [&] {
        // The first dialog found for the process counts as the main window.
        const auto dialogs = ProcessDialogs(process.dwProcessId);
        window = dialogs.empty() ? nullptr : dialogs.front();
        return window != nullptr;
      },
      60s);
  EXPECT_TRUE(shown) << "no window";
  if (shown) {
    EXPECT_TRUE(WaitUntil([&] { return WindowText(window) == L"Korbex Update v2.16"; }));
    HWND button = Control(window, 1009);
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(IsWindowEnabled(button));
    EXPECT_EQ(SendMessageW(Control(window, 1003), PBM_GETPOS, 0, 0), 0);
    EXPECT_FALSE(IsWindowVisible(Control(window, -1)));
    EXPECT_EQ(WindowText(Control(window, 1016)), Wide(LocalizedText(kTextInstructions, GetUserDefaultUILanguage())));
    EXPECT_TRUE(Screenshot("no-adapter"));
    // The close box ends the program, with exit code 0.
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
  // A program still running 20 s after the close is terminated with code 1, so the exit code check
  // fails as well.
  if (WaitForSingleObject(process.hProcess, 20000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the program did not end";
    TerminateProcess(process.hProcess, 1);
  }
  // Starts at 1 so that a failed GetExitCodeProcess cannot pass as exit code 0.
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  EXPECT_EQ(exitCode, 0u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// Returns TRUE only for WM_INITDIALOG, so the dialog manager sets the default focus, and FALSE
// otherwise, leaving every other message to default handling.
INT_PTR CALLBACK PlainDialogProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

TEST(Program, Dialog102FromTheExecutableHasItsFourControls) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  // Loaded as a data file, so CreateDialogParamW reads template 102 from the executable's
  // resources without running any of its code; common controls are registered first so the
  // progress class exists.
  HMODULE module = LoadLibraryExW(executablePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(102), nullptr, &PlainDialogProc, 0);
  ASSERT_NE(dialog, nullptr);

  RECT client{};
  GetClientRect(dialog, &client);
  // The template's 273 by 159 dialog units, converted with the dialog's own font, must equal the
  // client area exactly.
  RECT templateSize{0, 0, 273, 159};
  MapDialogRect(dialog, &templateSize);
  EXPECT_EQ(client.right, templateSize.right);
  EXPECT_EQ(client.bottom, templateSize.bottom);
  EXPECT_TRUE(GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW);

  const struct {
    int id;
    const wchar_t* windowClass;
    RECT units;  // x, y, width, height
    bool visible;
    std::wstring text;
  } expected[] = {
      {1003, L"msctls_progress32", {7, 7, 259, 14}, true, L""},
      {1016, L"Static", {7, 23, 259, 82}, true, Wide(TextTable()[kTextInstructions].chinese)},
      {-1, L"Static", {99, 113, 85, 12}, false, Wide(kUpdatedSuccessful)},
      {1009, L"Button", {7, 128, 259, 23}, true, Wide(kUpdateButtonText)},
  };
  int count = 0;
  // Counts only direct children of the dialog; there must be exactly four.
  for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) ++count;
  EXPECT_EQ(count, 4);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    HWND control = Control(dialog, e.id);
    EXPECT_NE(control, nullptr);
    if (!control) continue;
    // Class names compare case-insensitively.
    EXPECT_EQ(_wcsicmp(ClassName(control).c_str(), e.windowClass), 0) << std::wstring(ClassName(control)).size();
    // The dialog manager maps position and size separately.
    RECT pixels = e.units;
    MapDialogRect(dialog, &pixels);
    pixels.right += pixels.left;
    pixels.bottom += pixels.top;
    RECT actual{};
    GetWindowRect(control, &actual);
    // Converts both corners of the screen rectangle to the dialog's client coordinates.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&actual), 2);
    EXPECT_EQ(actual.left, pixels.left);
    EXPECT_EQ(actual.top, pixels.top);
    EXPECT_EQ(actual.right, pixels.right);
    EXPECT_EQ(actual.bottom, pixels.bottom);
    EXPECT_EQ((GetWindowLongPtrW(control, GWL_STYLE) & WS_VISIBLE) != 0, e.visible);
    EXPECT_TRUE(IsWindowEnabled(control));
    EXPECT_EQ(WindowText(control), e.text);
  }
  // The update button must be a plain push button, not a default or other button type.
  EXPECT_EQ(GetWindowLongPtrW(Control(dialog, 1009), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
  DestroyWindow(dialog);
  FreeLibrary(module);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed gtest's own flags, so argv[1] is the executable; without it
  // the run stops with exit code 2.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <KorbexUpdate.exe>\n", argv[0]);
    return 2;
  }
  executablePath = WindowsPath(argv[1]);
  return RUN_ALL_TESTS();
}
