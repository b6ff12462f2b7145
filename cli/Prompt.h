#pragma once
// The confirmation asked on the terminal.
#include <string_view>

#include "cli/OutputStreams.h"

namespace korbex::cli {

// Shows question on stdout and reads one line from stdin: true for yes (y, Y, yes,
// Yes, YES, 是), false for anything else or the end of input.
bool AskYesNo(OutputStreams& streams, std::string_view question);

}  // namespace korbex::cli
