/*
 * Compares every pair of a run's files once, and returns a message for the first pair in which one
 * is written and both lead to the same file.
 */
#include "cli/RunFiles.h"

#include "text/FilePaths.h"

namespace korbex::cli {

std::optional<std::string> CheckRunFiles(const std::vector<RunFile>& files) {
  const auto keepsAdapter = [](const RunFile& a, const RunFile& b) {
    // Exempts the pair made of one adapter's flash-in and flash-out: same adapter, one read and
    // one written.
    return a.adapter && a.adapter == b.adapter && a.written != b.written;
  };
  for (std::size_t j = 0; j < files.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      const RunFile& a = files[i];
      const RunFile& b = files[j];
      // Pairs where neither file is written are skipped, as is the exempt pair; only then is the
      // file system asked.
      if (!(a.written || b.written) || keepsAdapter(a, b) || !SameFile(a.path, b.path)) continue;
      // Named first: the file that would be written over.
      const RunFile& writer = b.written ? b : a;
      const RunFile& other = b.written ? a : b;
      return writer.what + " " + Utf8Path(writer.path) + " is the same file as " + other.what + " " +
             Utf8Path(other.path) + "; name another file";
    }
  }
  return std::nullopt;
}

}  // namespace korbex::cli
