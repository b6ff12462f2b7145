/*
 * Chooses Simplified Chinese or English: the first set locale variable decides, and only when none
 * is set does the system UI language.
 */
#include "cli/Language.h"

#include <cstdlib>
#include <string_view>

#include "cli/Terminal.h"
#include "text/Texts.h"

namespace korbex::cli {
namespace {

bool IsSet(const char* v) { return v && *v; }

}  // namespace

std::uint16_t PickLanguage(const char* lcAll, const char* lcMessages, const char* lang, std::uint16_t systemLanguage) {
  const char* decisive = IsSet(lcAll) ? lcAll : IsSet(lcMessages) ? lcMessages : IsSet(lang) ? lang : nullptr;
  if (decisive) {
    const std::string_view v(decisive);
    // A prefix match: "zh_CN.UTF-8" gives Chinese, while "zh_TW" or "C" gives English even on a
    // Chinese system.
    return v.rfind("zh_CN", 0) == 0 ? kLanguageChineseSimplified : 1033;
  }
  return systemLanguage == kLanguageChineseSimplified ? kLanguageChineseSimplified : 1033;
}

std::uint16_t PickLanguage() {
  return PickLanguage(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"), SystemUiLanguage());
}

}  // namespace korbex::cli
