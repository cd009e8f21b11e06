// The wide diagnostic line, through the runtime's wide standard output stream.
//
// msvcrt keeps narrow, formatted and wide output in order on one handle, and its text mode turns
// each line feed into CR LF. The text and its line end are handed over as one operation, then
// flushed, so that the line leaves in one WriteFile.
#include <cstdio>
#include <cwchar>
#include <iostream>

#include "../diagnostic_output.h"

void writeWideLine(const WideChar* text) {
  WideChar line[256];  // a UUID and the fallback fit
  const std::size_t size = std::wcslen(text);
  if (size < sizeof line / sizeof line[0]) {
    std::wmemcpy(line, text, size);
    line[size] = L'\n';
    std::wcout.write(line, static_cast<std::streamsize>(size + 1));
  } else {
    std::wcout.write(text, static_cast<std::streamsize>(size)).put(L'\n');
  }
  std::wcout.flush();
  if (!std::wcout) std::wcout.clear();
  std::clearerr(stdout);
}
