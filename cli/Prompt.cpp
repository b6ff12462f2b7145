/*
 * Writes the question, reads one line from stdin and compares it with a fixed set of yes answers;
 * at end of input a line feed is written so later output starts on a fresh line.
 */
#include "cli/Prompt.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace korbex::cli {

bool AskYesNo(OutputStreams& streams, std::string_view question) {
  streams.Write(stdout, question);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::fputc('\n', stdout);
    return false;
  }
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES" || answer == "是";
}

}  // namespace korbex::cli
