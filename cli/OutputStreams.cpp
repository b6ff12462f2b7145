/*
 * Writes stdout and stderr one piece at a time: Line adds the colour escape, the reset and a line
 * feed, then hands the text to Write, which calls Put and Flush. Put converts text for a person to
 * the console's character set. Flush notes the first errno of each stream that failed.
 */
#include "cli/OutputStreams.h"

#include <cerrno>
#include <string>

#include "cli/Terminal.h"

namespace korbex::cli {

void OutputStreams::Line(std::FILE* stream, std::string_view text, const char* color) {
  const bool colored = color && color_;
  std::string line = colored ? color : "";
  line += text;
  line += colored ? "\x1b[0m\n" : "\n";
  Write(stream, line);
}

void OutputStreams::Write(std::FILE* stream, std::string_view text) {
  Put(stream, text);
  Flush(stream);
}

void OutputStreams::Put(std::FILE* stream, std::string_view text) {
  if (!forConsole_) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return;
  }
  const std::string shown = ForConsole(text);
  std::fwrite(shown.data(), 1, shown.size(), stream);
}

void OutputStreams::Flush(std::FILE* stream) {
  // errno is cleared so a value left by an earlier call is not taken for this failure; a failure
  // without errno counts as EIO.
  errno = 0;
  if (std::fflush(stream) == 0 && !std::ferror(stream)) return;
  const int error = errno != 0 ? errno : EIO;
  // Clearing the error flag keeps this failure from being noticed again by the next Flush.
  std::clearerr(stream);
  if (error == EPIPE) return;
  int& first = stream == stdout ? stdoutErrno_ : stderrErrno_;
  if (first == 0) first = error;
}

}  // namespace korbex::cli
