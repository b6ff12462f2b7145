/*
 * Builds firmware files with sim::BuildFirmwareFile from SectionSpec lists, mostly the three
 * sections of ThreeSections altered one field at a time, and checks what FirmwareImage, the header
 * readers, the structure, model-code and written-set checks and PlanWrite make of them. Opened
 * follows an update's order: open the bytes, read the headers, then judge them against the image
 * size. Each 28-byte header is followed by its section's data, which the offsets in WritePlans
 * rely on. Refusals are FileCheckResult values that name a field and describe themselves in
 * English or Chinese.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "sim/FirmwareFixture.h"
#include "update/FirmwareImage.h"

namespace korbex {
namespace {

using sim::BuildFirmwareFile;
using sim::PatternBytes;
using sim::SectionSpec;

// Opens bytes as the firmware file and reads header 1 and the other two headers,
// the way an update does.
struct Opened {
  FirmwareImage image;
  FirmwareHeaders headers;
  // Open's result is ignored, so headers are read even from a refused file; tests needing a valid
  // file assert Check() instead.
  explicit Opened(std::vector<std::uint8_t> bytes) {
    image.Open(std::make_unique<MemoryFirmwareSource>(std::move(bytes)));
    headers = ReadFirmwareHeaders(image);
  }
  FileCheckResult Check() { return CheckFileStructure(headers, image.Size()); }
};

// Data of 100, 50 and 30 bytes put section 2's header at 128 and section 3's at 206; section 3's
// mark 0xE1 is the lowest FileMarkAndModelCode accepts.
std::vector<SectionSpec> ThreeSections() {
  SectionSpec a, b, c;
  a.version = 3;
  a.beta = 5;
  a.data = PatternBytes(100, 1);
  b.version = 7;
  b.loadAddress = 0x8000;
  b.data = PatternBytes(50, 2);
  c.version = 9;
  c.loadAddress = 0x2000;
  c.fileMark = 0xE1;
  c.data = PatternBytes(30, 3);
  return {a, b, c};
}

// Version 0x0102 puts 0x02 in byte 0, the length from 0x1234 data bytes puts 0x34 in byte 8, and
// versionWord joins beta above version as 0x03040102.
TEST(FirmwareImage, HeaderFieldsAreLittleEndian) {
  SectionSpec s;
  s.version = 0x0102;
  s.beta = 0x0304;
  s.loadAddress = 0x05060708;
  s.pid = 0x4B50;
  s.fileMark = 0xE7;
  s.data.resize(0x1234);
  auto bytes = sim::EncodeHeader(s);
  qv_firmware_header h;
  std::memcpy(h.bytes, bytes.data(), 28);
  EXPECT_EQ(h.version(), 0x0102);
  EXPECT_EQ(h.beta(), 0x0304);
  EXPECT_EQ(h.loadAddress(), 0x05060708u);
  EXPECT_EQ(h.length(), 0x1234u);
  EXPECT_EQ(h.pid(), 0x4B50u);
  EXPECT_EQ(h.fileMark(), 0xE7);
  EXPECT_EQ(h.versionWord(), 0x03040102u);
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(bytes[8], 0x34);
}

TEST(FirmwareImage, ThreeSectionsAreLocated) {
  Opened f(BuildFirmwareFile(ThreeSections()));
  ASSERT_TRUE(f.Check().ok()) << f.Check().Describe();
  EXPECT_EQ(f.headers.h2.version(), 7);
  EXPECT_EQ(f.headers.h2.loadAddress(), 0x8000u);
  EXPECT_EQ(f.headers.h3.version(), 9);
  EXPECT_EQ(f.headers.h3.length(), 30u);
}

// The file mark is judged on section 3 and the model code on section 1's pid; marks below 0xE1, 0
// included, are FileMarkLow, and of the pids tried only 0x4B50 passes.
TEST(FirmwareImage, FileMarkAndModelCode) {
  struct Case {
    std::uint8_t mark;
    std::uint32_t pid;
    FileCheck structure;
    FileCheck model;
  } const cases[] = {
      {0xE0, 0x4B50, FileCheck::FileMarkLow, FileCheck::Ok},
      {0x00, 0x4B50, FileCheck::FileMarkLow, FileCheck::Ok},
      {0xE1, 0x4B50, FileCheck::Ok, FileCheck::Ok},
      {0xFF, 0x4B50, FileCheck::Ok, FileCheck::Ok},
      {0xE1, 0x4B51, FileCheck::Ok, FileCheck::ModelCodeWrong},
      {0xE1, 0x50, FileCheck::Ok, FileCheck::ModelCodeWrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    auto sections = ThreeSections();
    sections[2].fileMark = c.mark;
    sections[0].pid = c.pid;
    Opened f(BuildFirmwareFile(sections));
    EXPECT_EQ(f.Check().check, c.structure);
    EXPECT_EQ(CheckModelCode(f.headers.h1).check, c.model);
  }
  auto sections = ThreeSections();
  sections[0].pid = 0x1234;
  Opened f(BuildFirmwareFile(sections));
  EXPECT_STREQ(CheckModelCode(f.headers.h1).field(), "section 1 pid");
  EXPECT_NE(CheckModelCode(f.headers.h1).Describe().find("0x1234"), std::string::npos);
}

// With one section the file ends after section 1, so headers 2 and 3 get no bytes and the verdict
// is Header2Short.
TEST(FirmwareImage, OneSectionOnlyIsRefused) {
  Opened f(BuildFirmwareFile({ThreeSections()[0]}));
  EXPECT_EQ(f.headers.h2Read, 0u);
  EXPECT_EQ(f.headers.h3Read, 0u);  // header 3 is not even read
  EXPECT_EQ(f.Check().check, FileCheck::Header2Short);
}

// Any truncation of a valid file is refused before anything could be sent.
TEST(FirmwareImage, EveryTruncationIsRefused) {
  const auto full = BuildFirmwareFile(ThreeSections());
  for (std::size_t size = 0; size < full.size(); ++size) {
    Opened f(std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size)));
    auto r = f.Check();
    EXPECT_FALSE(r.ok()) << "size " << size;
    EXPECT_NE(std::string(r.field()), "") << size;
  }
  Opened whole(full);
  EXPECT_TRUE(whole.Check().ok());
}

// A stale header from an earlier file must not make a short file look valid.
TEST(FirmwareImage, HeadersAreClearedBeforeEachRead) {
  // The same FirmwareFile is loaded twice; header 3's file mark of 0 after the second load shows
  // it was cleared, and f.verdict records the refusal too.
  FirmwareFile f;
  ASSERT_TRUE(LoadFirmware(std::make_unique<MemoryFirmwareSource>(BuildFirmwareFile(ThreeSections())), f));
  ASSERT_TRUE(CheckFileStructure(f.headers, f.image.Size()).ok());
  ASSERT_TRUE(LoadFirmware(std::make_unique<MemoryFirmwareSource>(BuildFirmwareFile({ThreeSections()[0]})), f));
  EXPECT_EQ(f.headers.h3.fileMark(), 0);
  EXPECT_FALSE(CheckFileStructure(f.headers, f.image.Size()).ok());
  EXPECT_FALSE(f.verdict.check.ok());
}

// overrideLength writes a header length that disagrees with the data. Near 2^32 a section's end
// offset passes 32 bits (28 + 0xFFFFFFF0 for section 1), while 31 of section 3's 30 bytes overruns
// the file by one and is told apart from a wrap.
TEST(FirmwareImage, LengthsThatWrapOrOverrun) {
  struct Case {
    int section;
    std::uint32_t length;
    FileCheck expected;
  } const cases[] = {
      {0, 0xFFFFFFF0u, FileCheck::OffsetWraps},
      {1, 0xFFFFFFD0u, FileCheck::OffsetWraps},
      {2, 0xFFFFFFF0u, FileCheck::OffsetWraps},
      {2, 31, FileCheck::Section3OutsideFile},
      {1, 0x7FFFFFFF, FileCheck::Section2OutsideFile},
      {0, 0x10000, FileCheck::Section1OutsideFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto sections = ThreeSections();
    sections[c.section].overrideLength = true;
    sections[c.section].length = c.length;
    Opened f(BuildFirmwareFile(sections));
    EXPECT_EQ(f.Check().check, c.expected) << f.Check().Describe();
  }
}

TEST(FirmwareImage, TrailingBytesAfterSectionThreeAreAllowed) {
  auto bytes = BuildFirmwareFile(ThreeSections());
  bytes.resize(bytes.size() + 77, 0xAB);
  Opened f(bytes);
  EXPECT_TRUE(f.Check().ok());
}

// Read copies what exists (2 bytes from offset 3) and leaves the rest; ReadPadded returns the same
// count but fills the rest with 0xFF, and past the end copies nothing and pads everything.
TEST(FirmwareImage, PaddedReadPastTheEnd) {
  FirmwareImage image;
  image.Open(std::make_unique<MemoryFirmwareSource>(std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  std::uint8_t buf[8];
  std::memset(buf, 0x11, sizeof buf);
  EXPECT_EQ(image.Read(3, buf, 8), 2u);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(buf[2], 0x11);  // a plain read leaves the rest as it was
  EXPECT_EQ(image.ReadPadded(3, buf, 8), 2u);
  const std::uint8_t expected[8] = {4, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(buf, expected, 8));
  EXPECT_EQ(image.ReadPadded(100, buf, 4), 0u);
  EXPECT_EQ(buf[0], 0xFF);
}

// A source that fails part-way, as a read error would.
class FailingSource final : public FirmwareSource {
 public:
  // Fills out with 100 bytes, then reports failure, so a partly read file is there for Open to
  // discard.
  bool ReadAll(std::uint64_t, std::vector<std::uint8_t>& out) override {
    out.assign(100, 0xAB);
    return false;
  }
};

TEST(FirmwareImage, FileNotReadWholeIsNotOpened) {
  const auto good = BuildFirmwareFile(ThreeSections());
  struct Case {
    const char* name;
    std::function<std::unique_ptr<FirmwareSource>()> source;
  } const cases[] = {
      {"read error", [] { return std::make_unique<FailingSource>(); }},
      {"larger than any firmware",
       [] { return std::make_unique<MemoryFirmwareSource>(std::vector<std::uint8_t>(kMaxFirmwareFileSize + 1)); }},
      {"no file", [] { return std::unique_ptr<FirmwareSource>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareImage image;
    EXPECT_TRUE(image.Open(std::make_unique<MemoryFirmwareSource>(good)));
    EXPECT_FALSE(image.Open(c.source()));
    // Nothing of the earlier file or of the part read is left to be written.
    EXPECT_FALSE(image.IsOpen());
    EXPECT_EQ(image.Size(), 0u);
    std::uint8_t header[kHeaderSize];
    EXPECT_EQ(image.Read(0, header, kHeaderSize), 0u);
  }
  FirmwareImage largest;
  // Exactly kMaxFirmwareFileSize bytes opens: the bound is inclusive.
  EXPECT_TRUE(largest.Open(std::make_unique<MemoryFirmwareSource>(std::vector<std::uint8_t>(kMaxFirmwareFileSize))));
}

// With loader size 16, section 1 is sent from 28 + 16 = 44, writing 100 − 16 = 84 bytes from
// address 0; section 2 goes whole from 56 + 100 = 156 at 0x8000, its trailValue still 84.
TEST(FirmwareImage, WritePlans) {
  Opened f(BuildFirmwareFile(ThreeSections()));
  WritePlan plan;
  ASSERT_TRUE(PlanWrite(f.headers, WrittenSet::Sections1And2, 16, plan).ok());
  ASSERT_EQ(plan.count, 2);
  // Section 1: bytes after the loader part, device addresses from 0.
  EXPECT_EQ(plan.plans[0].firstSentOffset, 28u + 16u);
  EXPECT_EQ(plan.plans[0].writtenLength, 84u);
  EXPECT_EQ(plan.plans[0].firstAddress, 0u);
  EXPECT_EQ(plan.plans[0].checkValue, 84u);
  EXPECT_EQ(plan.plans[0].trailValue, 84u);
  // Section 2: whole, at its load address; trailing pieces carry section 1's length.
  EXPECT_EQ(plan.plans[1].firstSentOffset, 56u + 100u);
  EXPECT_EQ(plan.plans[1].writtenLength, 50u);
  EXPECT_EQ(plan.plans[1].firstAddress, 0x8000u);
  EXPECT_EQ(plan.plans[1].checkValue, 50u);
  EXPECT_EQ(plan.plans[1].trailValue, 84u);

  // Section 3's data begin at 234, so loader size 10 starts sending at 244 and writes 20 bytes at
  // 0x2000.
  ASSERT_TRUE(PlanWrite(f.headers, WrittenSet::Section3, 10, plan).ok());
  ASSERT_EQ(plan.count, 1);
  EXPECT_EQ(plan.plans[0].firstSentOffset, 84u + 100u + 50u + 10u);
  EXPECT_EQ(plan.plans[0].writtenLength, 20u);
  EXPECT_EQ(plan.plans[0].firstAddress, 0x2000u);

  // A section shorter than the loader would wrap its written length: refused.
  EXPECT_EQ(PlanWrite(f.headers, WrittenSet::Sections1And2, 4096, plan).check, FileCheck::SectionShorterThanLoader);
  EXPECT_EQ(PlanWrite(f.headers, WrittenSet::Section3, 31, plan).check, FileCheck::SectionShorterThanLoader);
  EXPECT_EQ(PlanWrite(f.headers, WrittenSet::Section3, 30, plan).check, FileCheck::NothingToWrite);
}

// Device addresses are 32-bit: a section may end exactly at the top, never past it.
TEST(FirmwareImage, SectionAddressesMustNotWrap) {
  // Sections count in whole 4096-byte blocks: 50 bytes at 0xFFFFF000 end exactly at 2^32,
  // 0xFFFFF001 one byte past, and 30 bytes at 0xFFFFFF00 still take a block ending at 0x100000F00.
  struct Case {
    int section;
    std::uint32_t loadAddress;
    WrittenSet set;
    bool ok;
  } const cases[] = {
      {1, 0xFFFFF000u, WrittenSet::Sections1And2, true},   // 50 bytes: one block, ends at 2^32
      {1, 0xFFFFF001u, WrittenSet::Sections1And2, false},
      {2, 0xFFFFF000u, WrittenSet::Section3, true},
      {2, 0xFFFFFF00u, WrittenSet::Section3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loadAddress);
    auto sections = ThreeSections();
    sections[c.section].loadAddress = c.loadAddress;
    Opened f(BuildFirmwareFile(sections));
    EXPECT_TRUE(f.Check().ok());
    WritePlan plan;
    const auto r = PlanWrite(f.headers, c.set, 0, plan);
    EXPECT_EQ(r.ok(), c.ok) << r.Describe();
    if (!c.ok) {
      EXPECT_EQ(r.check, FileCheck::AddressWraps);
      EXPECT_EQ(plan.count, 0);
    }
  }
}

// Every block starts on the 4096-byte erase grid, and the sections of one written set
// do not write over each other. What a larger loader size leaves of section 1 is what
// counts for an overlap. The model code is section 1's alone: section 3's pid, whatever
// it holds, is not judged.
TEST(FirmwareImage, WrittenSectionsLieOnTheEraseGridApartAndOfOurModel) {
  // CheckFirmwareFile keeps no loader part: 4097 bytes span blocks 0x0000 and 0x1000, hitting
  // section 2 there; loaderSize 1 leaves 4096, one block.
  struct Case {
    const char* name;
    std::uint32_t l1, address2, address3, pid3;
    FileCheck set12, set3;  // the verdict before the adapter is known (as if the loader kept nothing)
    std::uint32_t loaderSize = 0;
    FileCheck planned = FileCheck::Ok;  // sections 1 and 2 planned with that loader size
  } const cases[] = {
      {"as built", 100, 0x8000, 0x2000, 0x4B50, FileCheck::Ok, FileCheck::Ok},
      {"section 2 off the grid", 100, 0x8010, 0x2000, 0x4B50, FileCheck::Section2Unaligned, FileCheck::Ok, 0,
       FileCheck::Section2Unaligned},
      {"section 3 off the grid", 100, 0x8000, 0x2001, 0x4B50, FileCheck::Ok, FileCheck::Section3Unaligned},
      {"section 2 at 0", 100, 0, 0x2000, 0x4B50, FileCheck::SectionsOverlap, FileCheck::Ok, 0,
       FileCheck::SectionsOverlap},
      {"section 2 right after section 1's block", 100, 0x1000, 0x2000, 0x4B50, FileCheck::Ok, FileCheck::Ok},
      {"section 2 inside section 1's second block", 4097, 0x1000, 0x2000, 0x4B50, FileCheck::SectionsOverlap,
       FileCheck::Ok, 0, FileCheck::SectionsOverlap},
      {"a loader that keeps one byte leaves no overlap", 4097, 0x1000, 0x2000, 0x4B50, FileCheck::SectionsOverlap,
       FileCheck::Ok, 1, FileCheck::Ok},
      {"section 3 pid not ours", 100, 0x8000, 0x2000, 0, FileCheck::Ok, FileCheck::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sections = ThreeSections();
    sections[0].data = PatternBytes(c.l1, 1);
    sections[1].loadAddress = c.address2;
    sections[2].loadAddress = c.address3;
    sections[2].pid = c.pid3;
    Opened f(BuildFirmwareFile(sections));
    EXPECT_TRUE(f.Check().ok());
    EXPECT_EQ(CheckFirmwareFile(f.headers, f.image.Size(), WrittenSet::Sections1And2).check, c.set12);
    EXPECT_EQ(CheckFirmwareFile(f.headers, f.image.Size(), WrittenSet::Section3).check, c.set3);
    WritePlan plan;
    EXPECT_EQ(PlanWrite(f.headers, WrittenSet::Sections1And2, c.loaderSize, plan).check, c.planned);
    // Each refuses one written set only: inspect names the set, flash waits for the adapter.
    EXPECT_TRUE(DependsOnWrittenSet(c.set12) || c.set12 == FileCheck::Ok);
    EXPECT_TRUE(DependsOnWrittenSet(c.set3) || c.set3 == FileCheck::Ok);
  }
}

// Every refusal names its field and both values, in English and in Chinese.
TEST(FirmwareImage, EveryRefusalIsDescribedInBothLanguages) {
  // Walks every refusal value from 1 to kLastFileCheck; 1033 and 2052 are the Windows language ids
  // for US English and Simplified Chinese.
  for (int v = 1; v <= static_cast<int>(kLastFileCheck); ++v) {
    const FileCheckResult r{static_cast<FileCheck>(v), 0x1234, 4096};
    SCOPED_TRACE(r.field());
    const std::string english = r.Describe(1033), chinese = r.Describe(2052);
    EXPECT_NE(std::string(r.field()), "");
    EXPECT_EQ(english.rfind(r.field(), 0), 0u) << english;
    EXPECT_NE(english, chinese);
    // UTF-8 lead bytes 0xE4..0xE9 begin the three-byte forms of the common CJK ideographs, so one
    // such byte shows Chinese text.
    const bool hanzi = std::any_of(chinese.begin(), chinese.end(), [](char ch) {
      return static_cast<unsigned char>(ch) >= 0xE4 && static_cast<unsigned char>(ch) <= 0xE9;
    });
    EXPECT_TRUE(hanzi) << chinese;
    // 0x1234 is 4660, so the value may appear in decimal or hex; NothingToWrite alone need not
    // name it.
    const bool namesValue = english.find("4660") != std::string::npos || english.find("0x1234") != std::string::npos;
    EXPECT_TRUE(namesValue || r.check == FileCheck::NothingToWrite) << english;
  }
  const FileCheckResult wraps{FileCheck::AddressWraps, 0x100001000ull, 0x100000000ull};
  EXPECT_EQ(DescribeRefusal(wraps, WrittenSet::Section3, 1033),
            "written set section 3: section loadAddress: the section's blocks end at device address 0x100001000, "
            "beyond 32-bit addresses");
  EXPECT_EQ(DescribeRefusal(wraps, WrittenSet::Section3, 2052),
            "写入集 第 3 段：段 loadAddress：该段的块结束于设备地址 0x100001000，超出 32 位地址");
}

// An empty section 2 is left out of the plan rather than planned as zero bytes; with section 1
// empty too nothing remains.
TEST(FirmwareImage, EmptySectionTwoIsLeftOut) {
  auto sections = ThreeSections();
  sections[1].data.clear();
  Opened f(BuildFirmwareFile(sections));
  ASSERT_TRUE(f.Check().ok());
  WritePlan plan;
  ASSERT_TRUE(PlanWrite(f.headers, WrittenSet::Sections1And2, 0, plan).ok());
  EXPECT_EQ(plan.count, 1);
  sections[0].data.clear();
  Opened g(BuildFirmwareFile(sections));
  EXPECT_EQ(PlanWrite(g.headers, WrittenSet::Sections1And2, 0, plan).check, FileCheck::NothingToWrite);
}

// BlockCount rounds up (8193 bytes make 3 blocks), reaches 0x100000 for 0xFFFFFFFF without the
// rounding wrapping, and gives 0 for block size 0.
TEST(FirmwareImage, BlockCount) {
  EXPECT_EQ(BlockCount(0, 4096), 0u);
  EXPECT_EQ(BlockCount(1, 4096), 1u);
  EXPECT_EQ(BlockCount(4096, 4096), 1u);
  EXPECT_EQ(BlockCount(8193, 4096), 3u);
  EXPECT_EQ(BlockCount(0xFFFFFFFFu, 4096), 0x100000u);
  EXPECT_EQ(BlockCount(100, 0), 0u);
}

}  // namespace
}  // namespace korbex
