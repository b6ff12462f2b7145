/*
 * Builds the --json output: AddError keeps the first error's kind and joins each later message on
 * a new line, and Finish adds the exit fields and renders the text.
 */
#include "cli/JsonDocument.h"

#include "cli/ExitCodes.h"

namespace korbex::cli {

void JsonDocument::AddError(int exitCode, std::string_view message) {
  if (!errorSet_) {
    doc_["error"] = {{"kind", ExitName(exitCode)}, {"message", std::string(message)}};
    errorSet_ = true;
    return;
  }
  std::string& m = doc_["error"]["message"].get_ref<std::string&>();
  m += "\n";
  m += message;
}

std::string JsonDocument::Finish(int exitCode, const std::vector<std::string>& warnings) {
  if (!warnings.empty()) doc_["warnings"] = warnings;
  doc_["exitCode"] = exitCode;
  doc_["exitName"] = ExitName(exitCode);
  doc_["ok"] = exitCode == kExitOk;
  // The text is indented by two spaces, non-ASCII is kept as UTF-8, and invalid bytes are replaced
  // rather than making dump throw.
  std::string text = doc_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  return text;
}

}  // namespace korbex::cli
