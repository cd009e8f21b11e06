// The wide diagnostic line, through the runtime's wide standard output stream.
//
// msvcrt keeps narrow, formatted and wide output in order on one handle, and its text mode turns
// each line feed into CR LF.
#include <cstdio>
#include <iostream>

#include "../diagnostic_output.h"

void writeWideLine(const WideChar* text) {
  std::wcout << text << L'\n' << std::flush;
  if (!std::wcout) std::wcout.clear();
  std::clearerr(stdout);
}
