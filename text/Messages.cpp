/*
 * Holds the English and Simplified Chinese wording of every user-facing message in one table
 * indexed by Msg, and the Chinese wording of common system errors. Text picks the row by id and
 * takes the Chinese column only for kLanguageChineseSimplified, using English for any other
 * language. It then fills the row's "{}" placeholders through Format. SystemErrorText does the
 * same for error codes and falls back to the library's own message. The two static_asserts tie the
 * table to Msg, so a new message needs both an enum entry and a row at the same position in
 * kMessages.
 */
#include "text/Messages.h"

#include "text/Texts.h"

namespace korbex {
namespace {

// One message in both languages; the two patterns of a row are expected to hold the same number of
// "{}" placeholders, filled in the same order.
struct MsgEntry {
  // Kept in the row only so that InOrder can check the row's position at compile time; lookups
  // never read it.
  Msg id;
  // UTF-8 patterns in which each "{}" is replaced by the next argument; a pattern with no "{}" is
  // used as it is.
  const char* english;
  const char* chinese;
};

// One row per message; the order follows Msg so a lookup is an index.
constexpr MsgEntry kMessages[] = {
    {Msg::UsingSimulator, "using the simulated adapter", "使用模拟接收器"},
    {Msg::NoAdapter, "no supported adapter found (USB vendor 35b2, product 6e41 or 2d93)",
     "未找到支持的接收器（USB 厂商 35b2，产品 6e41 或 2d93）"},
    {Msg::NoAdapterAt, "no supported adapter at {}", "{} 处没有支持的接收器"},
    {Msg::SeveralAdapters, "several adapters are present; choose one with --device PATH:",
     "连接了多个接收器，请用 --device PATH 选择其中一个："},
    {Msg::PermissionDenied,
     "cannot open {}: permission denied; install the udev rule 70-korbex-adapter.rules "
     "(packaging/linux, see docs/cli.md) and plug the adapter in again",
     "无法打开 {}：权限不足；请安装 udev 规则 70-korbex-adapter.rules（packaging/linux，见 "
     "docs/cli.md）后重新插入接收器"},
    {Msg::CannotOpenAdapter, "cannot open {}: {}", "无法打开 {}：{}"},
    {Msg::AdapterGone, "the adapter went away during the run", "运行中接收器已断开"},
    {Msg::CannotOpenFile, "cannot open {}: {}", "无法打开 {}：{}"},
    {Msg::FileRefused, "{}: {}", "{}：{}"},
    {Msg::FileAccepted, "accepted", "可以使用"},
    {Msg::VersionNoReply, "the adapter did not answer the version request", "接收器没有回应版本查询"},
    {Msg::VersionNotReported, "version not reported: {} adapters are not asked for it",
     "未报告版本：不查询 {} 接收器的版本"},
    {Msg::ConfirmPrompt, "Write this firmware? [y/N] ", "写入此固件？[y/N] "},
    {Msg::ConfirmNeedsYes, "not confirmed: there is no terminal to ask on; pass -y to confirm {}",
     "未确认：没有可询问的终端；请加 -y 确认 {}"},
    {Msg::Cancelled, "cancelled", "已取消"},
    {Msg::Stopped, "stopped on request; the adapter may hold a partly written image: run flash again",
     "已按要求停止；接收器中的固件可能不完整，请重新运行 flash"},
    {Msg::WaitingForRestart, "waiting for the adapter to restart…", "等待接收器重启…"},
    {Msg::AdapterBack, "adapter back: {}", "接收器已重启：{}"},
    {Msg::AdapterNotBack, "the adapter did not come back within the {} s waited (the update itself was verified)",
     "等待 {} 秒后接收器没有重新出现（固件本身已校验）"},
    {Msg::VerifyEqual, "flash matches the file ({} blocks checked)", "闪存与文件一致（已检查 {} 块）"},
    {Msg::VerifyDiffers, "flash differs from the file in {} of {} blocks:", "闪存与文件有 {} 块不同（共 {} 块）："},
    {Msg::BlockLine, "  section {} block {} at 0x{}", "  第 {} 段 第 {} 块（地址 0x{}）"},
    {Msg::LoaderSilent, "the adapter's loader does not answer", "接收器的引导程序没有回应"},
    {Msg::EraseUnitUnsupported, "the loader reports an erase unit other than 4096 bytes; nothing was erased",
     "引导程序报告的擦除单位不是 4096 字节；未擦除任何内容"},
    {Msg::WrittenSummary, "{} blocks written, {} already equal, {} verified", "写入 {} 块，{} 块已相同，校验 {} 块"},
    {Msg::CannotWriteTrace, "cannot write the trace file {}: {}", "无法写入跟踪文件 {}：{}"},
    {Msg::SimFlashOutFailed, "cannot write the simulated flash to {}", "无法把模拟闪存写入 {}"},
    {Msg::VerifyStopped, "stopped on request; verify writes nothing, the adapter's flash is unchanged",
     "已按要求停止；verify 不写入任何内容，接收器的闪存未改变"},
    {Msg::NoHardwareSupport, "this build has no adapter support; use --simulate",
     "此版本不支持真实接收器；请使用 --simulate"},
    {Msg::BlockNotWritten, "section {} block {} at 0x{} not written: {}", "第 {} 段 第 {} 块（地址 0x{}）未写入：{}"},
    {Msg::CauseEraseFailed, "the erase was not acknowledged", "擦除未得到确认"},
    {Msg::CauseRecordFailed, "a record was refused {} times", "一条记录被拒绝 {} 次"},
    {Msg::CauseLeadingPieceFailed, "the leading piece was not acknowledged", "首段数据未得到确认"},
    {Msg::CauseTrailingPieceFailed, "the trailing piece was not acknowledged", "末段数据未得到确认"},
    {Msg::BlockDiffersAfterWrite, "section {} block {} at 0x{} differs from the file after writing",
     "第 {} 段 第 {} 块（地址 0x{}）写入后与文件不一致"},
    {Msg::HeadDiffersAfterWrite, "head block {} of section {} at 0x{} differs from the file after SaveHead",
     "头部块 {}（第 {} 段，地址 0x{}）保存后与文件不一致"},
    {Msg::ConfirmedByYes, "confirmed by -y", "已由 -y 确认"},
    {Msg::AndMore, "; {} more blocks not written", "；另有 {} 块未写入"},
    {Msg::WaitingForAdapter, "waiting up to {} s for an adapter: plug it in, or put it into upgrade mode…",
     "最多等待 {} 秒：请插入接收器，或使其进入升级模式…"},
    {Msg::NoAdapterInTime, "no supported adapter appeared within {} s", "{} 秒内没有出现支持的接收器"},
    {Msg::BlockUnansweredAfterWrite,
     "section {} block {} at 0x{}: the adapter did not answer its check, so it is not verified (a lost reply, "
     "not a known difference; verify compares it again)",
     "第 {} 段 第 {} 块（地址 0x{}）的校验没有得到接收器回应，未能确认（回复丢失，并非确知不一致；可用 verify "
     "重新比较）"},
    {Msg::HeadUnansweredAfterWrite,
     "head block {} of section {} at 0x{}: the adapter did not answer its check after SaveHead, so it is not "
     "verified (a lost reply, not a known difference; verify compares it again)",
     "头部块 {}（第 {} 段，地址 0x{}）保存后的校验没有得到接收器回应，未能确认（回复丢失，并非确知不一致；可用 "
     "verify 重新比较）"},
    {Msg::PassStoppedThere, "; the write pass of section {} stopped there", "；第 {} 段的写入在此停止"},
    {Msg::VerifyUnanswered, "the adapter did not answer the check of {} of {} blocks (not known to differ):",
     "接收器没有回应 {} 块的校验（共 {} 块，并非确知不一致）："},
    {Msg::VerifyDiffersAndUnanswered,
     "flash differs from the file in {} of {} blocks, and {} more got no answer to their check:",
     "闪存与文件有 {} 块不同（共 {} 块），另有 {} 块的校验没有回应："},
    {Msg::VerifyAdapterGone,
     "the adapter went away during verify ({} blocks checked before); verify writes nothing, the flash is as it was",
     "校验过程中接收器已断开（此前已检查 {} 块）；verify 不写入任何内容，闪存保持原样"},
    {Msg::RestartWaitStopped, "stopped waiting for the adapter after {} s (the update itself was verified)",
     "等待 {} 秒后按要求停止等待接收器（固件本身已校验）"},
    {Msg::ConfirmAllAdapters,
     "update all {} adapters, each with the firmware shown:", "更新全部 {} 个接收器，各写入所示固件："},
    {Msg::AdapterBusy, "{}: another program is updating this adapter; nothing was sent, try again when it has finished",
     "{}：另一个程序正在升级此接收器；未发送任何内容，请在其完成后再试"},
    {Msg::AdapterBusyBy,
     "{}: another program ({}) is updating this adapter; nothing was sent, try again when it has finished",
     "{}：另一个程序（{}）正在升级此接收器；未发送任何内容，请在其完成后再试"},
    {Msg::FileDigestDiffers, "{}: its SHA-256 is {}, not {} as --sha256 says; nothing was sent",
     "{}：其 SHA-256 为 {}，不是 --sha256 给出的 {}；未发送任何内容"},
    {Msg::TraceBusy, "another run is writing the trace file {}; name another file",
     "另一个运行正在写入跟踪文件 {}；请换一个文件名"},
    {Msg::TraceBusyBy, "another run ({}) is writing the trace file {}; name another file",
     "另一个运行（{}）正在写入跟踪文件 {}；请换一个文件名"},
    {Msg::AdapterLine, "adapter: {}", "接收器：{}"},
    {Msg::FileLine, "file: {} ({} bytes)", "文件：{}（{} 字节）"},
    {Msg::ProgressWord, "progress", "进度"},
    {Msg::ProgressBlock, "section {} block {}/{}", "第 {} 段 第 {}/{} 块"},
    {Msg::PhaseCheckingFile, "checking the file", "检查文件"},
    {Msg::PhaseAskingLoader, "asking the loader", "询问引导程序"},
    {Msg::PhaseConfirmation, "confirmation", "确认"},
    {Msg::PhaseWritePass, "write pass", "写入"},
    {Msg::PhaseCheckPass, "check pass", "校验"},
    {Msg::PhaseSavingHead, "saving the head", "保存头部"},
    {Msg::PhaseHeadCheck, "head check", "校验头部"},
    {Msg::PhaseImageInfo, "image information", "固件信息"},
    {Msg::PhaseStarting, "starting the new firmware", "启动新固件"},
    {Msg::PhaseOfSection, "{}, section {}", "{}，第 {} 段"},
    {Msg::BlockAlreadyEqual, ": already equal", "：已相同"},
    {Msg::BlockWritten, ": written", "：已写入"},
    {Msg::BlockVerified, ": verified", "：已校验"},
    {Msg::BlockDiffers, ": differs", "：不一致"},
    {Msg::BlockNotWrittenShort, ": not written", "：未写入"},
    {Msg::BlockNoAnswer, ": no answer to its check", "：校验没有回应"},
    {Msg::BlockEqual, "  equal", "  一致"},
    {Msg::BlockCrcs, "  (file crc {}, adapter crc {})", "  （文件 crc {}，接收器 crc {}）"},
    {Msg::BlockUnanswered, "  (no answer)", "  （没有回应）"},
    // The columns of the rows below it: section 0, version 9, beta 18, load address 24,
    // length 38, model code 50 (a Chinese character takes two columns).
    {Msg::SectionTableHeader, "section  version  beta  load address  length      model code",
     "段       版本     beta  加载地址      长度        型号代码"},
    {Msg::HeaderMissing, "(header missing: {} of 28 bytes)", "（头部不全：只有 {} 字节，应为 28 字节）"},
    {Msg::FileMarkLine, "file mark (section 3): 0x{}", "文件标记（第 3 段）：0x{}"},
    {Msg::WrittenSetLine, "written set {} ({}): {}", "写入集 {}（{}）：{}"},
    {Msg::WrittenSetBytes, "{} bytes, confirmation \"{}\"", "{} 字节，确认文字“{}”"},
    {Msg::WrittenSetEmpty, "empty", "空"},
    {Msg::WrittenSetRefused, "; refused: {}", "；拒绝：{}"},
    {Msg::TwoNumberAdapters, "two-number version", "两段版本号的接收器"},
    {Msg::SingleNumberAdapters, "single-number version", "单个版本号的接收器"},
    {Msg::VerdictLine, "verdict: {}", "结论：{}"},
    {Msg::WroteDemoFile, "wrote {} ({} bytes, generated demo firmware)", "已写入 {}（{} 字节，生成的演示固件）"},
    {Msg::CannotReadWhole, "cannot read the whole file", "无法读取整个文件"},
    {Msg::SummaryHeader, "adapter|family|result|blocks|seconds", "接收器|系列|结果|块|秒"},
    {Msg::SummaryFlashed, "{} written, {} skipped", "写入 {}，跳过 {}"},
    {Msg::SummaryVerified, "{} equal, {} differ", "一致 {}，不同 {}"},
    {Msg::TraceIncomplete, " (the trace is incomplete)", "（跟踪文件不完整）"},
    {Msg::CannotWriteStdout, "cannot write standard output: {}", "无法写入标准输出：{}"},
    {Msg::AnotherUpdateRunning, "another update is running", "另一个更新正在进行"},
    {Msg::NoSuchFolder, "no such folder {}", "没有文件夹 {}"},
    {Msg::AdapterCounts, "{} adapters: {} ok, {} failed, {} running, {} waiting; the slowest:",
     "{} 个接收器：{} 个成功，{} 个失败，{} 个进行中，{} 个等待中；最慢的："},
    {Msg::SleepHeldOff, "sleep and shutdown held off until the end of the run ({})",
     "已阻止睡眠和关机，直到本次运行结束（{}）"},
    {Msg::SleepNotHeldOff, "sleep and shutdown could not be held off ({}); the update goes on",
     "无法阻止睡眠和关机（{}）；更新继续进行"},
    {Msg::LastRunUnfinished,
     "{}: your last update did not finish ({} UTC, {}, {}: {}); run `korbex-update flash {}` again to complete it; "
     "blocks already written are skipped",
     "{}：上次的更新没有完成（{} UTC，{}，{}：{}）；请再次运行 `korbex-update flash {}` 完成更新；已写入的块会被跳过"},
    {Msg::RunNeverEnded, "it never ended (the program was killed or the power went)", "它没有结束（程序被终止或断电）"},
    {Msg::RunFailed, "it failed ({})", "失败（{}）"},
    {Msg::RunStopped, "it was stopped", "已被停止"},
    {Msg::HistoryUnusable, "warning: the history {} cannot be used ({}); the run goes on without it",
     "警告：无法使用历史记录 {}（{}）；本次运行不受影响"},
    {Msg::HistoryOff, "no history is kept: {}", "不保存历史记录：{}"},
    {Msg::HistoryCannotRead, "cannot read the history {}: {}", "无法读取历史记录 {}：{}"},
    {Msg::HistoryNoRuns, "no runs recorded in {}", "{} 中没有记录"},
    // Columns, split at '|'.
    {Msg::HistoryHeader, "started (UTC)|adapter|file|firmware|before|after|result|blocks",
     "开始时间（UTC）|接收器|文件|固件|之前|之后|结果|块"},
    {Msg::HistoryBlocks, "{} written, {} equal, {} verified", "写入 {}，相同 {}，校验 {}"},
};

// The errors a file the tool opens or writes can meet, in Chinese.
struct SystemErrorEntry {
  // Matched against an error_code through the standard error-condition comparison, so a
  // system-category code with the equivalent errno also matches.
  std::errc error;
  // Replaces error.message() only when the caller asks for Simplified Chinese.
  const char* chinese;
};
// Searched in order and the first match wins; an error that is not listed keeps the library's
// text, even in Chinese.
constexpr SystemErrorEntry kSystemErrors[] = {
    {std::errc::no_such_file_or_directory, "没有那个文件或目录"},
    {std::errc::permission_denied, "权限不够"},
    {std::errc::operation_not_permitted, "不允许的操作"},
    {std::errc::is_a_directory, "是一个目录"},
    {std::errc::not_a_directory, "不是目录"},
    {std::errc::file_exists, "文件已存在"},
    {std::errc::no_space_on_device, "设备上没有空间"},
    {std::errc::file_too_large, "文件过大"},
    {std::errc::read_only_file_system, "只读文件系统"},
    {std::errc::too_many_files_open, "打开的文件过多"},
    {std::errc::io_error, "输入/输出错误"},
    {std::errc::device_or_resource_busy, "设备或资源忙"},
    {std::errc::filename_too_long, "文件名过长"},
    {std::errc::too_many_symbolic_link_levels, "符号链接的层数过多"},
    {std::errc::invalid_argument, "无效的参数"},
    {std::errc::broken_pipe, "管道已断开"},
    {std::errc::no_such_device, "没有那个设备"},
    {std::errc::no_such_device_or_address, "没有那个设备或地址"},
};

// The table is indexed by Msg: every row must sit at its own id.
constexpr bool InOrder() {
  // Runs at compile time: the row at index i must carry the id whose value is i, so an inserted or
  // reordered row stops the build instead of showing the wrong text.
  for (std::size_t i = 0; i < sizeof kMessages / sizeof kMessages[0]; ++i)
    if (static_cast<std::size_t>(kMessages[i].id) != i) return false;
  return true;
}
// Together with the count check below, this makes kMessages[static_cast<size_t>(id)] land on the
// right row for every id below Msg::Count.
static_assert(InOrder(), "kMessages rows must follow the order of Msg");
// Catches a Msg added without a row, or a row added without a Msg, which the order check alone
// would not notice at the end of the table.
static_assert(sizeof kMessages / sizeof kMessages[0] == static_cast<std::size_t>(Msg::Count));

}  // namespace

// Replaces each "{}" with the next argument, from left to right; a "{}" with no argument left
// stays as it is, extra arguments are ignored, and there is no escape for a literal "{}". Example:
// Format("{} of {}", {"3"}) gives "3 of {}". Multi-byte UTF-8 passes through untouched, because
// the bytes of '{' and '}' never occur inside a multi-byte sequence.
std::string Format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The i + 1 check keeps a '{' that ends the pattern from reading past it; that brace is copied
    // as it is.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      // Skips the '}' that was consumed along with the '{'.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Only Simplified Chinese looks in kSystemErrors; any other language, and any error not in the
// table, gets error.message().
std::string SystemErrorText(std::error_code error, std::uint16_t language) {
  if (language == kLanguageChineseSimplified) {
    for (const auto& e : kSystemErrors)
      if (error == e.error) return e.chinese;
  }
  return error.message();
}

// An errno value is wrapped in the generic category, so it compares equal to the std::errc rows
// above.
std::string SystemErrorText(int errnoValue, std::uint16_t language) {
  return SystemErrorText(std::error_code(errnoValue, std::generic_category()), language);
}

// An empty holder chooses the message that has only the path; otherwise the holder is shown in
// parentheses after the path.
std::string AdapterBusyText(std::uint16_t language, std::string_view path, std::string_view holder) {
  return holder.empty() ? Text(Msg::AdapterBusy, language, {path}) : Text(Msg::AdapterBusyBy, language, {path, holder});
}

// The id must be a real message: Msg::Count or any value outside the enum would index past the
// table.
std::string Text(Msg id, std::uint16_t language, std::initializer_list<std::string_view> args) {
  const MsgEntry& e = kMessages[static_cast<std::size_t>(id)];
  // Any language other than kLanguageChineseSimplified, including unknown ones, gets English.
  // Example: Msg::NoAdapterAt with the argument "P" gives "no supported adapter at P".
  return Format(language == kLanguageChineseSimplified ? e.chinese : e.english, args);
}

}  // namespace korbex
