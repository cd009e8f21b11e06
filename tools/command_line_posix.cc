// Arguments on POSIX systems: the bytes the program was given, which are UTF-8 here.
#include "command_line.h"

std::vector<std::string> readArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}
