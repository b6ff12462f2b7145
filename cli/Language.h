#pragma once
// Which language the tool speaks: the locale's, as the dialog follows the UI language.
#include <cstdint>

namespace korbex::cli {

// Chinese (2052) when the locale says zh_CN: LC_ALL, else LC_MESSAGES, else LANG, the
// first one that is set and not empty decides; else the system's UI language where
// there is one; else English (1033).
std::uint16_t PickLanguage();
// The decision for given variable values (null or empty = not set).
std::uint16_t PickLanguage(const char* lcAll, const char* lcMessages, const char* lang, std::uint16_t systemLanguage);

}  // namespace korbex::cli
