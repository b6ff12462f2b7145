#pragma once
// A Win32 error as the user reads it: the system's own text, in the user's language,
// as UTF-8 (what every message of ours is), with its number.
#include <string>

namespace korbex {

// "Access is denied. (error 5)"; the number alone when the system has no text for it.
std::string SystemMessage(unsigned long error);

}  // namespace korbex
