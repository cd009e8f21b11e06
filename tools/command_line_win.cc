// Arguments on Windows: read from the wide command line, since the runtime's narrow argv holds
// them in the ANSI code page and has already lost every character that page lacks.
#include <windows.h>

#include <shellapi.h>

#include <memory>

#include "command_line.h"

namespace {

struct LocalMemoryRelease {
  void operator()(LPWSTR* block) const { LocalFree(block); }
};

std::string convertToUtf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string converted(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, &converted[0], size, nullptr, nullptr) != size) {
    return {};
  }
  converted.resize(static_cast<std::size_t>(size) - 1);  // the terminator
  return converted;
}

// The narrow arguments, decoded from the ANSI code page: only when the wide line is unavailable.
std::vector<std::string> convertNarrowArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const int units = MultiByteToWideChar(CP_ACP, 0, argv[i], -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 1), L'\0');
    if (units > 0) MultiByteToWideChar(CP_ACP, 0, argv[i], -1, &wide[0], units);
    arguments.push_back(convertToUtf8(wide.c_str()));
  }
  return arguments;
}

}  // namespace

std::vector<std::string> readArguments(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<LPWSTR, LocalMemoryRelease> list(
      CommandLineToArgvW(GetCommandLineW(), &count));
  if (!list) return convertNarrowArguments(argc, argv);

  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(convertToUtf8(list.get()[i]));
  return arguments;
}
