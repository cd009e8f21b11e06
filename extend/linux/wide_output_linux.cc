// The wide diagnostic line, written as UTF-8 like every other line.
//
// glibc fixes a stream's orientation at its first write: once wide output has gone to stdout,
// later narrow output is silently dropped. Converting here keeps every line narrow.
#include <string>

#include "../diagnostic_output.h"
#include "../standard_output.h"

void writeWideLine(const WideChar* text) {
  // A UUID and the fallback fit on the stack; only a longer text needs the heap.
  char stackText[512];
  int size =
      WideCharToMultiByte(CP_ACP, 0, text, -1, stackText, sizeof stackText, nullptr, nullptr);
  if (size > 0) {
    writeStandardOutputLine(std::string_view(stackText, static_cast<std::size_t>(size) - 1));
    return;
  }
  std::string utf8;
  size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size > 1) {
    utf8.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_ACP, 0, text, -1, utf8.data(), size, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(size) - 1);
  }
  writeStandardOutputLine(utf8);
}
