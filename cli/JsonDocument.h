#pragma once
// The one JSON document a --json run prints: what the command put in it, its error
// (the first kind kept, the messages of later errors added), and at the end the exit
// code, its name and the warnings.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korbex::cli {

class JsonDocument {
 public:
  nlohmann::json& Doc() { return doc_; }
  // "error": {"kind", "message"}: the first error's kind; each message on a line.
  void AddError(int exitCode, std::string_view message);
  // The document with "warnings" (when any), "exitCode", "exitName" and "ok", as text
  // ending in a line feed.
  std::string Finish(int exitCode, const std::vector<std::string>& warnings);

 private:
  nlohmann::json doc_ = nlohmann::json::object();
  bool errorSet_ = false;
};

}  // namespace korbex::cli
