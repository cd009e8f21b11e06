// ASCII texts between UTF-16 and 8 bits, for tests that compare what the WMI layer hands out.
#pragma once

#include <string>
#include <string_view>

inline std::u16string wide(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

inline std::string narrow(std::u16string_view text) {
  return std::string(text.begin(), text.end());
}
