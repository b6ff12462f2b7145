// korbex-doc-tables: writes (--write) or checks (--check) the lists in the docs that
// come from korbex-update's own tables (cli/DocTables.h). Not installed; its test
// fails when a doc says something else than the program, or lacks a block it must
// hold (FILE=NAME,NAME: the blocks FILE must hold).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cli/DocTables.h"

namespace {

using korbex::cli::DocFormat;

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The first line where a and b differ, from 1.
std::size_t FirstDifferentLine(const std::string& a, const std::string& b) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) line += a[i] == '\n';
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "--check" && mode != "--write")) {
    std::fprintf(stderr,
                 "usage: korbex-doc-tables --check|--write FILE[=BLOCK,...]...  (FILE.md: Markdown, else roff)\n");
    return 2;
  }
  int stale = 0;
  for (int i = 2; i < argc; ++i) {
    std::string path = argv[i], required;
    if (const std::size_t eq = path.rfind('='); eq != std::string::npos) {
      required = path.substr(eq + 1);
      path.resize(eq);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "korbex-doc-tables: cannot read %s\n", path.c_str());
      return 2;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string updated, why;
    std::vector<std::string> found;
    const DocFormat format = EndsWith(path, ".md") ? DocFormat::Markdown : DocFormat::Roff;
    if (!korbex::cli::ReplaceDocBlocks(text, format, updated, found, why)) {
      std::fprintf(stderr, "korbex-doc-tables: %s: %s\n", path.c_str(), why.c_str());
      return 2;
    }
    for (std::size_t at = 0, comma; at < required.size(); at = comma + 1) {
      comma = std::min(required.find(',', at), required.size());
      const std::string name = required.substr(at, comma - at);
      if (std::find(found.begin(), found.end(), name) == found.end()) {
        std::fprintf(stderr, "korbex-doc-tables: %s holds no generated block %s\n", path.c_str(), name.c_str());
        ++stale;
      }
    }
    if (updated == text) continue;
    if (mode == "--write") {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << updated;
      std::printf("korbex-doc-tables: wrote %s\n", path.c_str());
      continue;
    }
    ++stale;
    std::fprintf(stderr,
                 "korbex-doc-tables: %s line %zu differs from the program's tables; run korbex-doc-tables --write %s\n",
                 path.c_str(), FirstDifferentLine(text, updated), path.c_str());
  }
  return stale == 0 ? 0 : 1;
}
