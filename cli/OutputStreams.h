#pragma once
// stdout and stderr as the tool writes them: a line (coloured when asked and colour is
// on), flushed at once, in the console's character set (ForConsole) unless the text is
// a document of its own (JSON, always UTF-8), and the first write of each stream that
// failed remembered, so that the run's exit code can say an output was lost.
#include <cstdio>
#include <string_view>

namespace korbex::cli {

inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kRed = "\x1b[31m";

class OutputStreams {
 public:
  // forConsole: text for a person, written in the console's character set.
  OutputStreams(bool color, bool forConsole) : color_(color), forConsole_(forConsole) {}
  // text and a line feed, in color (an escape, or null) when colour is on; flushed.
  void Line(std::FILE* stream, std::string_view text, const char* color);
  // text as it is (a bar redrawn with a carriage return, a question); flushed.
  void Write(std::FILE* stream, std::string_view text);
  // The same, not flushed yet (lines drawn together).
  void Put(std::FILE* stream, std::string_view text);
  // fflush, and notes the first failed write of stream (errno). A reader that went away
  // (`… | head -1`) took what it wanted: EPIPE is not a lost output.
  void Flush(std::FILE* stream);
  // errno of the first failed write to stdout / stderr, 0 when none failed.
  int StdoutError() const { return stdoutErrno_; }
  int StderrError() const { return stderrErrno_; }

 private:
  bool color_;
  bool forConsole_;
  int stdoutErrno_ = 0;
  int stderrErrno_ = 0;
};

}  // namespace korbex::cli
