// Narrow and formatted diagnostic lines, shared by every platform.
//
// std::cout stays synchronised with C stdio (the default), so cout lines and printf lines share
// one buffer and reach the stream in the order they were written.
#include "diagnostic_output.h"

#include <cstdio>
#include <iostream>

void writeLine(std::string_view text) {
  std::cout << text << '\n' << std::flush;
  // A full pipe or a closed stream must not silence every later line.
  if (!std::cout) std::cout.clear();
  std::clearerr(stdout);
}

void writeResultCodeLine(int code) {
  std::printf("%d\n", code);
  std::clearerr(stdout);
}
