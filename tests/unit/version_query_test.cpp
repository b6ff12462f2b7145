/*
 * Tests for QueryTwoStageVersion, which sends one version request over a BootLink, retries reads
 * with short commands, and decodes the reply into the UpdateSession and the window caption. Most
 * cases use a ScriptedChannel on a VirtualClock, so time-outs cost no real time. The scripted
 * cases queue replies and failures before Run, and every diagnostic line goes through Trace into a
 * shared vector. A last case uses the simulated adapter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/VersionQuery.h"
#include "sim/SimulatedAdapter.h"
#include "support/engine_support.h"
#include "text/Texts.h"

namespace korbex {
namespace {

using test::Bytes;
using test::ScriptedChannel;

// Every expected caption is this title with the decoded version appended.
constexpr std::u16string_view kTitle = u"Korbex Update v2.16";

// Shared by every test, so Query::Run empties it before each query.
std::vector<std::u16string> traces;
void Trace(std::u16string_view line) { traces.emplace_back(line); }

// Only bytes 4 to 7 of the 64-byte reply carry the version; the rest stays zero.
test::Reply64 VersionReply(std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7) {
  test::Reply64 r{};
  r[4] = b4;
  r[5] = b5;
  r[6] = b6;
  r[7] = b7;
  return r;
}

struct Query {
  VirtualClock clock;
  ScriptedChannel channel{&clock};
  BootLink link{channel, clock};
  UpdateSession session;
  std::u16string caption;
  // Resets deviceVersion so a value left by an earlier case cannot pass for one read now. Earlier
  // beta and single-number values set by a case are kept on purpose.
  VersionQueryResult Run() {
    traces.clear();
    session.deviceVersion = kVersionNotRead;
    return QueryTwoStageVersion(link, session, kTitle, caption, &Trace);
  }
};

// The cases pin the decoding. When the high nibble of b7 is 8, the single number is b6 and
// singleNumberVersion becomes 1. Otherwise b4 and b5 are the two numbers, and singleNumberVersion
// keeps its earlier value. When bit 0 of b7 is set, beta is its low nibble; when it is clear, the
// earlier beta is kept. The caption prints the numbers in lowercase hex, so b6 0x12 with b7 0x83
// gives "v12 beta3".
TEST(VersionQuery, RepliesSetTheSessionAndTheCaption) {
  struct Case {
    const char* name;
    std::uint32_t earlierBeta;
    int earlierSingle;
    std::uint8_t b4, b5, b6, b7;
    std::uint32_t version, minor, beta;
    int single;
    std::u16string_view caption;
  } const cases[] = {
      {"single number with beta", 0, 0, 0, 0, 0x12, 0x83, 0x12, 0, 3, 1, u" (Device: v12 beta3)"},
      {"single number release", 0, 0, 0, 0, 0x07, 0x80, 0x07, 0, 0, 1, u" (Device: v7)"},
      {"two numbers, hex minor", 0, 0, 0x01, 0x0A, 0, 0x00, 0x01, 0x0A, 0, 0, u" (Device: v1.a)"},
      {"beta carried over (bit 0 clear)", 5, 0, 0x01, 0x0A, 0, 0x02, 0x01, 0x0A, 5, 0, u" (Device: v1.a beta5)"},
      {"beta carried over, single number", 7, 0, 0, 0, 0xAB, 0x80, 0xAB, 0, 7, 1, u" (Device: vab beta7)"},
      {"beta is the low nibble", 3, 0, 0x2F, 0x10, 0, 0x0F, 0x2F, 0x10, 0x0F, 0, u" (Device: v2f.10 betaf)"},
      {"high nibble 9 is the two-number form", 0, 0, 0x04, 0x05, 0x06, 0x90, 0x04, 0x05, 0, 0, u" (Device: v4.5)"},
      {"two numbers keep an earlier single-number mark", 0, 1, 0x02, 0x00, 0, 0x00, 0x02, 0x00, 0, 1,
       u" (Device: v2.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    q.session.deviceBeta = c.earlierBeta;
    q.session.singleNumberVersion = c.earlierSingle;
    q.channel.QueueReply(VersionReply(c.b4, c.b5, c.b6, c.b7));
    EXPECT_EQ(q.Run(), VersionQueryResult::Read);
    EXPECT_EQ(q.session.deviceVersion, c.version);
    EXPECT_EQ(q.session.deviceVersionMinor, c.minor);
    EXPECT_EQ(q.session.deviceBeta, c.beta);
    EXPECT_EQ(q.session.singleNumberVersion, c.single);
    EXPECT_EQ(q.caption, std::u16string(kTitle) + std::u16string(c.caption));
    EXPECT_TRUE(traces.empty());
  }
}

TEST(VersionQuery, RequestIsSixtyFiveBytesWithItsId) {
  Query q;
  q.channel.QueueReply(VersionReply(1, 0, 0, 0));
  q.Run();
  ASSERT_EQ(q.channel.writes.size(), 1u);
  // Report id 0 comes first, then the request's two identifying bytes, then zeros up to 65 bytes.
  Bytes expected(65, 0);
  expected[1] = 0x05;
  expected[2] = 0x21;
  EXPECT_EQ(q.channel.writes[0], expected);
}

TEST(VersionQuery, TimeOutThenReplySendsOneShortCommand) {
  Query q;
  // Stale bytes an earlier short report left in sharedOutputReport.
  const Bytes fill(64, 0x5C);
  // Fills the channel's shared output report with 0x5C. This shows that the short command
  // overwrites only its first seven bytes.
  q.channel.WriteReport(fill.data(), 64);
  q.channel.writes.clear();
  q.channel.QueueFailure(ReadStatus::Timeout);
  q.channel.QueueReply(VersionReply(0, 0, 0x12, 0x83));
  EXPECT_EQ(q.Run(), VersionQueryResult::Read);
  ASSERT_EQ(q.channel.writes.size(), 2u);
  Bytes shortCommand = {0x00, 0x05, 0x00, 0x1D, 0x01, 0x00, 0x00};
  // The bytes after the command are the stale fill, not zeros.
  shortCommand.resize(65, 0x5C);
  EXPECT_EQ(q.channel.writes[1], shortCommand);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0], u"recv() failed with error code 0x102\n");
  EXPECT_EQ(q.caption, std::u16string(kTitle) + u" (Device: v12 beta3)");
}

// With no reply at all, every attempt times out and is traced. The version, beta and caption stay
// as they were.
TEST(VersionQuery, SilentDeviceLeavesTheVersionUnreadInBoundedTime) {
  Query q;
  q.session.deviceBeta = 5;
  q.caption = u"unchanged";
  EXPECT_EQ(q.Run(), VersionQueryResult::NoReply);
  EXPECT_EQ(q.session.deviceVersion, kVersionNotRead);
  EXPECT_EQ(q.session.deviceBeta, 5u);
  EXPECT_EQ(q.caption, u"unchanged");
  EXPECT_EQ(q.channel.readCalls, kVersionReadAttempts);
  EXPECT_EQ(traces.size(), static_cast<std::size_t>(kVersionReadAttempts));
  // The request, then a short command between two reads: none after the last read,
  // whose answer nobody would read.
  EXPECT_EQ(q.channel.writes.size(), static_cast<std::size_t>(kVersionReadAttempts));
  // Each attempt waits out one 200 ms read time-out on the virtual clock.
  EXPECT_EQ(q.clock.NowMs(), kVersionReadAttempts * 200u);
}

TEST(VersionQuery, HoldsTheExchangeLockThroughout) {
  Query q;
  int unlockedWrites = 0;
  // If the probe can take the exchange mutex during a write, the query was writing without holding
  // it.
  q.channel.onWrite = [&](const Bytes&) {
    std::unique_lock<std::mutex> probe(q.channel.ExchangeMutex(), std::try_to_lock);
    if (probe.owns_lock()) ++unlockedWrites;
  };
  // Two failed reads, then the answer. This gives one request plus two short commands, and one
  // trace per failure.
  q.channel.QueueFailure();
  q.channel.QueueFailure(ReadStatus::NotOpen);
  q.channel.QueueReply(VersionReply(1, 2, 0, 0));
  EXPECT_EQ(q.Run(), VersionQueryResult::Read);
  EXPECT_EQ(q.channel.writes.size(), 3u);
  EXPECT_EQ(unlockedWrites, 0);
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[1], u"recv() failed with error code 0x80\n");
}

// Checks the decoding end to end against the adapter model. With "ignore:Version" the first
// request goes unanswered, and exactly one short command brings the reply.
TEST(VersionQuery, AgainstTheSimulatedAdapter) {
  struct Case {
    const char* name;
    bool single;
    std::uint8_t beta;
    const char* faults;
    std::u16string_view caption;
    std::uint32_t shortCommands;
  } const cases[] = {
      {"two numbers", false, 0, "", u" (Device: v3.7)", 0},
      {"single number beta, first request lost", true, 9, "ignore:Version", u" (Device: v42 beta9)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AdapterConfig config;
    config.productId = kProductTwoStage;
    config.singleNumberVersion = c.single;
    config.versionMajor = 3;
    config.versionMinor = 7;
    config.versionNumber = 0x42;
    config.beta = c.beta;
    std::string error;
    EXPECT_TRUE(sim::ParseFaults(c.faults, config.faults, error)) << error;
    sim::AdapterModel model(config);
    VirtualClock clock;
    sim::SimulatedChannel channel(model, clock);
    BootLink link(channel, clock);
    UpdateSession session;
    std::u16string caption;
    EXPECT_EQ(QueryTwoStageVersion(link, session, kTitle, caption), VersionQueryResult::Read);
    EXPECT_EQ(caption, std::u16string(kTitle) + std::u16string(c.caption));
    EXPECT_EQ(session.singleNumberVersion, c.single ? 1 : 0);
    EXPECT_EQ(model.StatsSnapshot().shortCommands, c.shortCommands);
  }
}

}  // namespace
}  // namespace korbex
