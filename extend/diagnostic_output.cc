// Narrow and result-code diagnostic lines, shared by every platform.
//
// The text of each line is fixed here; how a whole line reaches standard output is the
// platform's part (standard_output.h).
#include "diagnostic_output.h"

#include <charconv>

#include "standard_output.h"

void writeLine(std::string_view text) {
  writeStandardOutputLine(text);
}

void writeResultCodeLine(int code) {
  char text[16];  // "-2147483648" at most
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, code);
  writeStandardOutputLine(std::string_view(text, static_cast<std::size_t>(end.ptr - text)));
}
