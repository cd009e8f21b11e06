// The delay-load hook and its installation in the loader's notification-hook pointer.
//
// The hook runs inside the first call of any host function, which for node_module_register is
// inside the loader's process-attach notification: it must not load libraries or touch locale
// state, so the name comparison is plain ASCII folding.
#include "delay_load_hook.h"

namespace {

char foldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(const char* name, const char* lowerCaseName) {
  for (; *name && *lowerCaseName; ++name, ++lowerCaseName) {
    if (foldAscii(*name) != *lowerCaseName) return false;
  }
  return *name == *lowerCaseName;
}

bool isHostLibraryName(const char* name) {
  return name &&
         (equalsIgnoringAsciiCase(name, "iojs.exe") || equalsIgnoringAsciiCase(name, "node.exe"));
}

}  // namespace

FARPROC WINAPI delayLoadHook(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || !info || !isHostLibraryName(info->szDll)) {
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

// MSVC's delayimp.h declares the pointer const, mingw-w64's does not; decltype takes either.
decltype(__pfnDliNotifyHook2) __pfnDliNotifyHook2 = delayLoadHook;
