#include "cli/Terminal.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace korbex::cli {
namespace {
std::atomic<bool>* interruptFlag = nullptr;

// UTF-8 to the locale's character set; none when that is UTF-8 or unnamed.
iconv_t toLocale = reinterpret_cast<iconv_t>(-1);
std::mutex toLocaleMutex;  // an iconv_t keeps state between calls

void OnInterrupt(int signo) {
  if (interruptFlag && !interruptFlag->load()) {
    interruptFlag->store(true);
    return;
  }
  // A closed terminal can send SIGHUP more than once: it only ever asks for the stop.
  if (signo == SIGHUP) return;
  // A second Ctrl-C (or SIGTERM) ends the process at once, as the signal itself would.
  signal(signo, SIG_DFL);
  raise(signo);
}
}  // namespace

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int TerminalWidth(std::FILE* stream) {
  winsize ws{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int TerminalHeight(std::FILE* stream) {
  winsize ws{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

void PrepareConsole() {
  // A reader that went away (`… | head -1`) makes a write fail with EPIPE instead of
  // killing the process in the middle of a block; Output notes the failed write and
  // the run goes on to its end.
  signal(SIGPIPE, SIG_IGN);
  // The character set only: the rest of the program reads and writes bytes, as in
  // the C locale it starts in.
  if (setlocale(LC_CTYPE, "")) {
    const std::string codeset = nl_langinfo(CODESET);
    const bool unnamed = codeset == "ANSI_X3.4-1968" || codeset == "US-ASCII";
    if (codeset != "UTF-8" && !unnamed) toLocale = iconv_open((codeset + "//TRANSLIT").c_str(), "UTF-8");
  }
  setlocale(LC_CTYPE, "C");
}

std::string ForConsole(std::string_view utf8) {
  const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; });
  if (toLocale == reinterpret_cast<iconv_t>(-1) || ascii) return std::string(utf8);
  std::lock_guard<std::mutex> lock(toLocaleMutex);
  iconv(toLocale, nullptr, nullptr, nullptr, nullptr);
  // A character never takes more than four bytes in any character set, nor its
  // transliteration more than a few.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* to = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(toLocale, &in, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG || outLeft == 0) return std::string(utf8);
    // A byte that is no UTF-8 (a file name from elsewhere): one '?' for it.
    *to++ = '?';
    --outLeft;
    ++in;
    --inLeft;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

bool ConsoleShowsEscapes() { return true; }

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool AdapterLocksOpenFiles() { return true; }

bool EmptyFile(std::FILE* file) { return std::fflush(file) == 0 && ftruncate(fileno(file), 0) == 0; }

void StopOnInterrupt(std::atomic<bool>& flag) {
  interruptFlag = &flag;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a prompt waiting on the terminal returns, and its answer is Cancel.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A closed terminal or a dropped ssh session stops the run like Ctrl-C does; under
  // nohup (SIGHUP ignored when we start) it stays ignored and the run goes on.
  struct sigaction old {};
  if (sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(SIGHUP, &sa, nullptr);
}

std::uint16_t SystemUiLanguage() { return 0; }

}  // namespace korbex::cli
