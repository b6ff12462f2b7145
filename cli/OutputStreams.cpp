#include "cli/OutputStreams.h"

#include <cerrno>

namespace korbex::cli {

void OutputStreams::Line(std::FILE* stream, std::string_view text, const char* color) {
  if (color && color_) {
    std::fprintf(stream, "%s%.*s\x1b[0m\n", color, static_cast<int>(text.size()), text.data());
  } else {
    std::fprintf(stream, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
  Flush(stream);
}

void OutputStreams::Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  Flush(stream);
}

void OutputStreams::Flush(std::FILE* stream) {
  errno = 0;
  if (std::fflush(stream) == 0 && !std::ferror(stream)) return;
  const int error = errno != 0 ? errno : EIO;
  std::clearerr(stream);
  if (error == EPIPE) return;
  int& first = stream == stdout ? stdoutErrno_ : stderrErrno_;
  if (first == 0) first = error;
}

}  // namespace korbex::cli
