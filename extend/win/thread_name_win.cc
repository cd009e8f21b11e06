// Thread names for Windows. SetThreadDescription exists from Windows 10 1607 on, so it is looked
// up at run time rather than imported: the module still loads on older systems.
#include "../thread_name.h"

#include "windows_api.h"

#include <string>

void nameCurrentThread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  const auto setDescription = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (!setDescription) return;
  const std::string narrow(name);
  const std::wstring wide(narrow.begin(), narrow.end());  // ASCII: each byte is its own unit
  setDescription(GetCurrentThread(), wide.c_str());
}
