// The wide diagnostic line, written as UTF-8 through the narrow stream.
//
// glibc fixes a stream's orientation at its first write: once wide output has gone to stdout,
// later narrow output is silently dropped. Converting here keeps every line on one narrow stream.
#include <string>

#include "../diagnostic_output.h"

void writeWideLine(const WideChar* text) {
  std::string utf8;
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size > 1) {
    utf8.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_ACP, 0, text, -1, utf8.data(), size, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(size) - 1);
  }
  writeLine(utf8);
}
