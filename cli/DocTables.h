#pragma once
// The lists the docs share with the program, written from its own tables so that they
// cannot drift: the options (cli/CommandLine.h), the exit codes (cli/ExitCodes.h) and
// the --simulate keys (sim/SimulateOptions.cpp's table). They stand in docs/cli.md,
// README.md and the man page between marker lines:
//   <!-- begin generated: NAME -->  …  <!-- end generated: NAME -->       (Markdown)
//   .\" begin generated: NAME  …  .\" end generated: NAME                  (roff)
// korbex-doc-tables rewrites them (--write) and its test fails when one is not what the
// tables say (--check).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korbex::cli {

enum class DocFormat { Markdown, Roff };

// The block NAME ("options", "exit-codes", "simulate-keys") in the format, ending in a
// line feed; nothing for a name not known. Roff lines stay under 80 bytes.
std::optional<std::string> DocBlock(std::string_view name, DocFormat format);

// text with every generated block replaced by the current one, the names of the blocks
// in found. False with why for a block with no end or a name not known.
bool ReplaceDocBlocks(std::string_view text, DocFormat format, std::string& out, std::vector<std::string>& found,
                      std::string& why);

}  // namespace korbex::cli
