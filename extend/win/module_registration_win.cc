// Load-time registration for Windows hosts.
//
// At process attach the runtime runs its table of static initializers (the .CRT$XCA..XCZ
// sections, in name order). The module's one export, _register_quon_drive_extension_, is an
// entry of that table, so the record reaches the host while LoadLibrary is still running, which
// is when the host looks for it. The cell is const: nothing writes it after linking (MSVC puts it
// in read-only data; mingw's linker merges it into its writable .CRT section).
#include "../module_registration.h"

namespace {

void __cdecl registerAtLoad() noexcept {
  registerModule();
}

}  // namespace

#ifdef _MSC_VER
#pragma section(".CRT$XCU", read)
#define STATIC_INITIALIZER_ENTRY __declspec(allocate(".CRT$XCU"))
#else
// "used" keeps the entry although nothing in the program refers to it.
#define STATIC_INITIALIZER_ENTRY __attribute__((section(".CRT$XCU"), used))
#endif

extern "C" __declspec(dllexport) STATIC_INITIALIZER_ENTRY
    void(__cdecl* const _register_quon_drive_extension_)() = registerAtLoad;
