// The resources of KorbexUpdate.exe as Windows loads them from the executable: every
// string in both languages against the text table, dialog template 102 byte by byte,
// the icon, the manifest and the version.
//   win_resources_test <path of KorbexUpdate.exe>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "KorbexVersion.h"
#include "app/win/LocalizedText.h"
#include "resources/resource.h"
#include "tests/win/support/PipeAdapter.h"
#include "text/Texts.h"

namespace {

// Set once by main from the command line before RUN_ALL_TESTS; each Executable and the
// version-info calls read it, so no test may run before main has filled it.
std::wstring executablePath;

// Loads the update executable as a data file, which maps it for resource lookups without running
// its code; the destructor frees the handle, so each test loads and releases its own copy.
class Executable {
 public:
  // module_ stays null when loading fails, which is why every test asserts on get() before reading
  // any resource.
  Executable() { module_ = LoadLibraryExW(executablePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE); }
  ~Executable() {
    if (module_) FreeLibrary(module_);
  }
  HMODULE get() const { return module_; }
  // Returns the raw bytes of one resource; a resource that is not found comes back as an empty
  // vector, which callers treat as failure.
  std::vector<std::uint8_t> Resource(LPCWSTR name, LPCWSTR type) const {
    HRSRC info = FindResourceW(module_, name, type);
    if (!info) return {};
    HGLOBAL loaded = LoadResource(module_, info);
    const auto* bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
    // The bytes are copied into the vector, so they stay usable after this Executable frees the
    // module.
    return std::vector<std::uint8_t>(bytes, bytes + SizeofResource(module_, info));
  }

 private:
  HMODULE module_;
};

// For each text index, the Chinese string must exist and match the table, and the English string
// must exist exactly when the row has an English text.
TEST(Resources, EveryStringInBothLanguagesIsTheTextTable) {
  Executable exe;
  ASSERT_NE(exe.get(), nullptr) << "cannot load " << std::string(executablePath.begin(), executablePath.end());
  const auto& table = korbex::TextTable();
  for (int i = 0; i < korbex::kTextCount; ++i) {
    SCOPED_TRACE(i);
    // The Chinese id is looked up with language 2052, the language this test pairs with the
    // chinese column.
    EXPECT_EQ(LoadStringResource(exe.get(), LocalizedStringId(i, 2052)), Wide(table[i].chinese));
    const UINT english = LocalizedStringId(i, 1033);
    if (table[i].hasEnglish) {
      EXPECT_EQ(LoadStringResource(exe.get(), english), Wide(table[i].english));
    } else {
      // No such resource at all: LoadStringW finds nothing and the text is empty.
      const wchar_t* text = nullptr;
      // With a buffer length of zero, LoadStringW stores a read-only pointer into the resource
      // instead of copying the text, so no buffer is needed; the id is printed on failure to name
      // the stray string.
      EXPECT_EQ(LoadStringW(exe.get(), english, reinterpret_cast<LPWSTR>(&text), 0), 0) << english;
    }
  }
  // Nothing beyond the two halves of the table.
  EXPECT_TRUE(LoadStringResource(exe.get(), 128).empty());
  EXPECT_TRUE(LoadStringResource(exe.get(), 146).empty());
  EXPECT_TRUE(LoadStringResource(exe.get(), 237).empty());
  EXPECT_TRUE(LoadStringResource(exe.get(), 255).empty());
}

// For one text, 2052 must select id 132, while 1033, 1028, 1031 and the neutral 0 must all select
// 241, so each other language tried here falls to the same id.
TEST(Resources, LanguageRuleOfTheStringIds) {
  const struct {
    LANGID language;
    UINT fileTypeId;
  } cases[] = {{2052, 132}, {1033, 241}, {1028, 241}, {1031, 241}, {0, 241}};
  for (const auto& c : cases) {
    EXPECT_EQ(LocalizedStringId(korbex::kTextFileType, c.language), c.fileTypeId) << "language " << c.language;
  }
}

// Reads a DLGTEMPLATEEX.
class TemplateReader {
 public:
  // The reader keeps only a reference, so the byte vector must outlive it; reading starts at
  // offset 0.
  explicit TemplateReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  // memcpy reads a little-endian word without any alignment need; past the end it returns 0 and
  // still advances, so a truncated template yields zeros and later checks fail rather than reading
  // out of range.
  std::uint16_t Word() {
    std::uint16_t v = 0;
    if (at_ + 2 <= bytes_.size()) std::memcpy(&v, bytes_.data() + at_, 2);
    at_ += 2;
    return v;
  }
  std::uint32_t Dword() {
    std::uint32_t v = 0;
    if (at_ + 4 <= bytes_.size()) std::memcpy(&v, bytes_.data() + at_, 4);
    at_ += 4;
    return v;
  }
  // A byte past the end reads as 0 and leaves the position where it was.
  std::uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  // Reads UTF-16 code units and consumes the terminating zero; running off the end also stops it,
  // because Word then returns 0.
  std::wstring String() {
    std::wstring s;
    for (std::uint16_t c = Word(); c && at_ <= bytes_.size(); c = Word()) s += static_cast<wchar_t>(c);
    return s;
  }
  // A name or an ordinal (0xFFFF n), as "#n" for an ordinal.
  std::wstring NameOrOrdinal() {
    // In a template, 0 means none, 0xFFFF is followed by a 16-bit ordinal, and anything else is
    // the first character of a zero-terminated name. Example: the words FFFF 0082 give "#130", the
    // predefined static class, and FFFF 0080 give "#128", the button class.
    const std::uint16_t first = Word();
    if (first == 0) return {};
    if (first == 0xFFFF) return L"#" + std::to_wstring(Word());
    // Steps back so that String rereads the character this method has already consumed.
    at_ -= 2;
    return String();
  }
  // Rounds up to a multiple of four: 37 becomes 40 and 40 stays 40. Each control record of a
  // DLGTEMPLATEEX starts on such a boundary.
  void AlignDword() { at_ = (at_ + 3) & ~std::size_t{3}; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

// Walks the extended dialog template in file order: header, menu, class, caption, the font block
// that DS_SETFONT adds, then one record per control, each checked against the expected layout.
TEST(Resources, DialogTemplate102) {
  Executable exe;
  ASSERT_NE(exe.get(), nullptr);
  const std::vector<std::uint8_t> bytes = exe.Resource(MAKEINTRESOURCEW(IDD_KORBEXUPDATE_DIALOG), RT_DIALOG);
  ASSERT_FALSE(bytes.empty());
  TemplateReader r(bytes);
  ASSERT_EQ(r.Word(), 1);       // dlgVer
  ASSERT_EQ(r.Word(), 0xFFFF);  // DIALOGEX
  r.Dword();                    // help id
  // Each read moves the position, so these reads must keep the header's order: extended style,
  // style, item count, then the four coordinates in dialog units.
  const std::uint32_t exStyle = r.Dword();
  const std::uint32_t style = r.Dword();
  const std::uint16_t count = r.Word();
  // The coordinates are cast to signed because template coordinates are shorts and may be
  // negative.
  const std::int16_t x = static_cast<std::int16_t>(r.Word()), y = static_cast<std::int16_t>(r.Word());
  const std::int16_t cx = static_cast<std::int16_t>(r.Word()), cy = static_cast<std::int16_t>(r.Word());
  EXPECT_EQ(r.NameOrOrdinal(), L"");  // no menu
  EXPECT_EQ(r.NameOrOrdinal(), L"");  // the dialog class
  r.String();                         // caption: replaced at start-up
  // The dialog must be a modal-frame popup with a caption and a system menu, and it must have
  // neither a minimize box nor a maximize box.
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & DS_MODALFRAME);
  EXPECT_FALSE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(exStyle & WS_EX_APPWINDOW);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(cx, 273);
  EXPECT_EQ(cy, 159);
  // This is an ASSERT because without DS_SETFONT there is no font block, and every later read
  // would start at the wrong offset.
  ASSERT_TRUE(style & DS_SETFONT);
  EXPECT_EQ(r.Word(), 9);  // points
  r.Word();                // weight
  r.Byte();                // italic
  r.Byte();                // character set
  EXPECT_EQ(r.String(), L"宋体");
  // Checked only once the font block has been read, so the reader now sits just before the first
  // control; the expected array below has one row for each of the four controls.
  ASSERT_EQ(count, 4);

  // One row per control, in template order. kindMask picks the style bits that define the kind of
  // control, and kind is the value they must have. Example: for the button, the bits under
  // BS_TYPEMASK | WS_TABSTOP must equal BS_PUSHBUTTON | WS_TABSTOP, so a default push button or a
  // button without a tab stop fails. The third row, id -1, must be hidden.
  const struct Control {
    const wchar_t* windowClass;
    int id;
    short x, y, cx, cy;
    std::uint32_t kindMask, kind;  // style bits that tell the kind of control
    bool visible;
    std::wstring text;
  } expected[4] = {
      {L"msctls_progress32", 1003, 7, 7, 259, 14, WS_BORDER, WS_BORDER, true, L""},
      {L"#130", 1016, 7, 23, 259, 82, SS_TYPEMASK, SS_LEFT, true,
       Wide(korbex::TextTable()[korbex::kTextInstructions].chinese)},
      {L"#130", -1, 99, 113, 85, 12, SS_TYPEMASK, SS_CENTER, false, Wide(korbex::kUpdatedSuccessful)},
      {L"#128", 1009, 7, 128, 259, 23, BS_TYPEMASK | WS_TABSTOP, BS_PUSHBUTTON | WS_TABSTOP, true,
       Wide(korbex::kUpdateButtonText)},
  };
  for (const Control& e : expected) {
    SCOPED_TRACE(e.id);
    // The first record may need padding after the font name, and each later record after the
    // previous record's creation data.
    r.AlignDword();
    r.Dword();  // help id
    r.Dword();  // extended style
    const std::uint32_t controlStyle = r.Dword();
    const short rect[4] = {static_cast<short>(r.Word()), static_cast<short>(r.Word()), static_cast<short>(r.Word()),
                           static_cast<short>(r.Word())};
    // In the extended format the id is a DWORD; -1 is stored as 0xFFFFFFFF and becomes -1 again
    // through the cast to int.
    const int id = static_cast<int>(r.Dword());
    const std::wstring windowClass = r.NameOrOrdinal();
    // Read as a name or ordinal because the text field may hold an ordinal, but every text
    // expected here is a plain string.
    const std::wstring text = r.NameOrOrdinal();
    // The number of creation-data bytes that follow; they are skipped so the next record's
    // alignment starts from the right offset.
    const std::uint16_t extra = r.Word();
    for (std::uint16_t i = 0; i < extra; ++i) r.Byte();
    // The comparison ignores case because class names may be stored in any case; the ordinal forms
    // "#130" and "#128" match either way.
    EXPECT_EQ(_wcsicmp(windowClass.c_str(), e.windowClass), 0) << std::string(windowClass.begin(), windowClass.end());
    EXPECT_EQ(id, e.id);
    EXPECT_EQ(rect[0], e.x);
    EXPECT_EQ(rect[1], e.y);
    EXPECT_EQ(rect[2], e.cx);
    EXPECT_EQ(rect[3], e.cy);
    EXPECT_EQ(controlStyle & e.kindMask, e.kind);
    EXPECT_EQ((controlStyle & WS_VISIBLE) != 0, e.visible);
    EXPECT_FALSE(controlStyle & WS_DISABLED);
    EXPECT_EQ(text, e.text);
  }
}

TEST(Resources, IconManifestAndVersion) {
  Executable exe;
  ASSERT_NE(exe.get(), nullptr);
  // Group icon 128: a directory of several sizes, 16 and 32 among them.
  const std::vector<std::uint8_t> group = exe.Resource(MAKEINTRESOURCEW(IDR_MAINFRAME), RT_GROUP_ICON);
  ASSERT_GE(group.size(), 6u);
  // idCount is a little-endian word at offset 4, after the reserved word and the type word.
  const unsigned images = group[4] | group[5] << 8;
  EXPECT_GE(images, 4u);
  bool has16 = false, has32 = false;
  // Each directory entry is 14 bytes, starting at offset 6 with its width byte first; the bound
  // stops at the last whole entry even if idCount claims more. Example: a 62-byte group holds four
  // entries, because 6 + 14 * 4 = 62.
  for (unsigned i = 0; i < images && 6 + 14 * (i + 1) <= group.size(); ++i) {
    const unsigned width = group[6 + 14 * i];
    has16 |= width == 16;
    has32 |= width == 32;
  }
  EXPECT_TRUE(has16);
  EXPECT_TRUE(has32);

  // Manifest id 1 is the one Windows applies to an executable when its process starts.
  const std::vector<std::uint8_t> manifest = exe.Resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
  const std::string text(manifest.begin(), manifest.end());
  // These checks only search the text for version 6 of the common controls and a DPI-awareness
  // element; they do not parse the XML.
  EXPECT_NE(text.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_NE(text.find("version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(text.find("<dpiAware"), std::string::npos);

  DWORD ignored = 0;
  // The version block is read from the file on disk by its path, not through the module loaded
  // above.
  const DWORD size = GetFileVersionInfoSizeW(executablePath.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(executablePath.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  // The root query "\\" returns the VS_FIXEDFILEINFO block.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  // The high doubleword holds the major version in its upper 16 bits and the minor version in its
  // lower 16 bits; major 1 and minor 4 give 0x00010004.
  EXPECT_EQ(fixed->dwFileVersionMS, (unsigned{KORBEX_VERSION_MAJOR} << 16) | KORBEX_VERSION_MINOR);
  // The file properties say which commit the program was built from.
  wchar_t* product = nullptr;
  UINT productLength = 0;
  // The string block 080404B0 is language 0x0804, which is 2052 (the language paired with the
  // Chinese strings above), with code page 0x04B0.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\080404B0\\ProductVersion",
                             reinterpret_cast<void**>(&product), &productLength));
  const std::string expected = KORBEX_VERSION_AND_COMMIT_TEXT;  // ASCII
  // Each char is widened on its own, which gives the right text only because the expected string
  // is ASCII.
  EXPECT_EQ(std::wstring(product), std::wstring(expected.begin(), expected.end()));
}

}  // namespace

// InitGoogleTest removes its own flags from argv first, so the executable path is the first
// argument left, whatever gtest flags were passed.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <KorbexUpdate.exe>\n", argv[0]);
    // A missing argument exits with 2, which differs from the 0 or 1 that RUN_ALL_TESTS returns.
    return 2;
  }
  // This must run before RUN_ALL_TESTS, because every test reads executablePath.
  executablePath = korbex::wintest::WindowsPath(argv[1]);
  return RUN_ALL_TESTS();
}
