// The start-up part of MSVC's static C runtime that every DLL links in, which is not ours to ship
// and not on this machine: the DLL entry point that runs the C and C++ initializer tables and,
// at unload, the module's own atexit table; the /GS cookie; the stack probe x64 frames over a page
// call; type_info's vftable; and the few data symbols the compiler refers to.
//
// Everything here runs under the loader lock, on the thread that loads or unloads the module.
#include <stdlib.h>
#include <typeinfo>
#include <windows.h>

typedef void(__cdecl* _PVFV)(void);
typedef int(__cdecl* _PIFV)(void);
struct _onexit_table_t {
  _PVFV* _first;
  _PVFV* _last;
  _PVFV* _end;
};
extern "C" {
__declspec(dllimport) int __cdecl _initialize_onexit_table(_onexit_table_t*);
__declspec(dllimport) int __cdecl _register_onexit_function(_onexit_table_t*, _onexit_t);
__declspec(dllimport) int __cdecl _execute_onexit_table(_onexit_table_t*);
__declspec(dllimport) void __cdecl _initterm(_PVFV*, _PVFV*);
__declspec(dllimport) int __cdecl _initterm_e(_PIFV*, _PIFV*);
}

// The linker sorts .CRT$XIA < .CRT$XI* < .CRT$XIZ (C initializers, which may fail) and
// .CRT$XCA < .CRT$XCU < .CRT$XCZ (C++ constructors of statics), then merges them into .rdata.
#pragma section(".CRT$XIA", long, read)
#pragma section(".CRT$XIZ", long, read)
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
extern "C" {
__declspec(allocate(".CRT$XIA")) _PIFV __xi_a[] = {nullptr};
__declspec(allocate(".CRT$XIZ")) _PIFV __xi_z[] = {nullptr};
__declspec(allocate(".CRT$XCA")) _PVFV __xc_a[] = {nullptr};
__declspec(allocate(".CRT$XCZ")) _PVFV __xc_z[] = {nullptr};
}
#pragma comment(linker, "/merge:.CRT=.rdata")

namespace {
_onexit_table_t moduleAtexitTable;
}

// A DLL's atexit belongs to the DLL: its functions run when the module is unloaded, not at the
// host's exit, after which the module's code may be gone.
extern "C" int __cdecl atexit(_PVFV function) {
  return _register_onexit_function(&moduleAtexitTable, reinterpret_cast<_onexit_t>(function)) == 0
             ? 0
             : -1;
}

// MSVC's defaults: a cookie still equal to one after start-up was never initialised.
#ifdef _M_X64
constexpr uintptr_t kDefaultCookie = 0x00002B992DDFA232;
#else
constexpr uintptr_t kDefaultCookie = 0xBB40E64E;
#endif
extern "C" uintptr_t __security_cookie = kDefaultCookie;

extern "C" void __fastcall __security_check_cookie(uintptr_t cookie) {
  if (cookie != __security_cookie) __fastfail(2 /* FAST_FAIL_STACK_COOKIE_CHECK_FAILURE */);
}

namespace {

// As MSVC's __security_init_cookie: values an attacker of this process cannot know in advance,
// mixed; x64 keeps the top 16 bits clear so that a cookie never looks like a pointer.
void initializeSecurityCookie() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  uintptr_t cookie = time.dwLowDateTime ^ time.dwHighDateTime;
  cookie ^= GetCurrentThreadId() ^ GetCurrentProcessId();
#ifdef _M_X64
  cookie ^=
      static_cast<uintptr_t>(counter.QuadPart) << 32 ^ static_cast<uintptr_t>(counter.QuadPart);
  cookie ^= reinterpret_cast<uintptr_t>(&cookie);
  cookie &= 0x0000FFFFFFFFFFFF;
#else
  cookie ^= counter.LowPart ^ counter.HighPart;
  cookie ^= reinterpret_cast<uintptr_t>(&cookie);
#endif
  if (cookie == kDefaultCookie) ++cookie;
  __security_cookie = cookie;
}

}  // namespace

extern "C" BOOL WINAPI _DllMainCRTStartup(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    initializeSecurityCookie();
    if (_initialize_onexit_table(&moduleAtexitTable) != 0) return FALSE;
    if (_initterm_e(__xi_a, __xi_z) != 0) return FALSE;
    _initterm(__xc_a, __xc_z);
  } else if (reason == DLL_PROCESS_DETACH) {
    _execute_onexit_table(&moduleAtexitTable);
  }
  return TRUE;
}

#ifdef _M_X64
// MSVC's chkstk.obj: clang calls it, with the frame size in rax, before a frame of more than a
// page, so that each guard page is touched in order. Keeps every register.
__asm__(
    ".text\n"
    ".globl __chkstk\n"
    ".p2align 4\n"
    "__chkstk:\n"
    "  pushq %rcx\n"
    "  pushq %rax\n"
    "  leaq 24(%rsp), %rcx\n"  // the caller's rsp before its call
    "1:\n"
    "  cmpq $0x1000, %rax\n"
    "  jb 2f\n"
    "  subq $0x1000, %rcx\n"
    "  testq %rcx, (%rcx)\n"
    "  subq $0x1000, %rax\n"
    "  jmp 1b\n"
    "2:\n"
    "  subq %rax, %rcx\n"
    "  testq %rcx, (%rcx)\n"
    "  popq %rax\n"
    "  popq %rcx\n"
    "  retq\n");
#endif

// __ISA_AVAILABLE_X86: the STL takes its portable paths, never asking the processor.
extern "C" int __isa_available = 0;
// The linker's marker that floating point is used; the value is MSVC's.
extern "C" int _fltused = 0x9875;
struct __type_info_node {};
extern "C" __type_info_node __type_info_root_node{};

type_info::~type_info() noexcept {}

// type_info's vftable: every RTTI descriptor points at it, and nothing in the module deletes a
// type_info through it, so its one slot is a destructor that frees nothing.
extern "C" void* __fastcall quon_type_info_deleting_destructor(void* self, void*, unsigned) {
  return self;
}
#ifdef _M_X64
__asm__(
    ".section .rdata,\"dr\"\n"
    ".globl \"??_7type_info@@6B@\"\n"
    ".p2align 3\n"
    "\"??_7type_info@@6B@\":\n"
    ".quad quon_type_info_deleting_destructor\n"
    ".text\n");
#else
__asm__(
    ".section .rdata,\"dr\"\n"
    ".globl \"??_7type_info@@6B@\"\n"
    ".p2align 2\n"
    "\"??_7type_info@@6B@\":\n"
    ".long @quon_type_info_deleting_destructor@12\n"
    ".text\n");
#endif
