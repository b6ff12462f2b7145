#include "identity/VersionQuery.h"

#include <cstdio>
#include <mutex>

#include "identity/AdapterIdentity.h"

namespace korbex {
namespace {

constexpr char kRecvFailedFormat[] = "recv() failed with error code 0x%x\n";

std::u16string Widen(const char* ascii) {
  std::u16string out;
  for (; *ascii; ++ascii) out += static_cast<char16_t>(static_cast<unsigned char>(*ascii));
  return out;
}

}  // namespace

bool SendShortCommand(BootLink& link, std::uint8_t code, std::uint8_t parameter) {
  const std::uint8_t command[6] = {kVersionRequestKind, 0x00, code, 0x01, 0x00, parameter};
  return link.WriteShortLocked(command, sizeof command);
}

std::u16string ApplyVersionReply(const std::uint8_t* reply, UpdateSession& session, std::u16string_view title) {
  const std::uint8_t flags = reply[VersionReplyLayout::flags];
  const bool singleNumber = (flags & 0xF0) == 0x80;
  session.replySingleNumber = singleNumber ? 1 : 0;
  if (flags & 0x01) session.deviceBeta = flags & 0x0Fu;  // otherwise the earlier beta stands
  if (singleNumber) {
    session.singleNumberVersion = 1;
    session.deviceVersion = reply[VersionReplyLayout::number];
  } else {
    // A two-number reply leaves singleNumberVersion as an earlier reply set it.
    session.deviceVersion = reply[VersionReplyLayout::major];
    session.deviceVersionMinor = reply[VersionReplyLayout::minor];
  }
  // The caption's numbers are lower-case hex.
  const std::string text = " (Device: " + FormatVersion('v', ShownVersion(session), true) + ")";
  return std::u16string(title) + Widen(text.c_str());
}

VersionQueryResult QueryTwoStageVersion(BootLink& link, UpdateSession& session, std::u16string_view title,
                                        std::u16string& caption, void (*trace)(std::u16string_view)) {
  std::lock_guard<std::mutex> lock(link.Channel().ExchangeMutex());
  std::uint8_t request[64] = {kVersionRequestKind, kVersionRequestCode};
  // A failed request write is not detected: the reads below simply find nothing.
  link.WriteFullLocked(request, sizeof request);
  for (int attempt = 1; attempt <= kVersionReadAttempts; ++attempt) {
    const ReadStatus status = link.ReadReplyLocked();
    if (status == ReadStatus::Ok) {
      caption = ApplyVersionReply(link.Reply(), session, title);
      return VersionQueryResult::Read;
    }
    if (trace != nullptr) {
      char line[64];
      // The number of the status, as the Win32 wait answered it (0x102 a time-out).
      std::snprintf(line, sizeof line, kRecvFailedFormat, static_cast<unsigned>(status));
      trace(Widen(line));
    }
    if (attempt < kVersionReadAttempts) SendShortCommand(link, kVersionRetryCode, kVersionRetryParameter);
  }
  return VersionQueryResult::NoReply;
}

}  // namespace korbex
