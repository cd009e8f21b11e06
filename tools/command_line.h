// The program's arguments as UTF-8 texts, whatever the platform's own encoding of them.
#pragma once

#include <string>
#include <vector>

// Returns the arguments after the program name, each as UTF-8.
std::vector<std::string> readArguments(int argc, char** argv);
