#include "hid/win/SystemMessage.h"

#include <windows.h>

#include <string_view>

#include "text/Texts.h"

namespace korbex {

std::string SystemMessage(unsigned long error) {
  // The wide text: the narrow one is in the ANSI code page, which a Chinese system's
  // text would not survive into UTF-8.
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string message = text ? reinterpret_cast<const char16_t*>(text) : u"";
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' || message.back() == u' '))
    message.pop_back();
  std::string out = ToUtf8(message);
  if (!out.empty()) out += ' ';
  out += "(error ";
  out += std::to_string(error);
  return out += ')';
}

}  // namespace korbex
