// The static runtime's implicit-TLS support (MSVC's tlssup and tlsdyn) and thread-safe local
// statics, for the module's thread_local variables and function-local statics with dynamic
// initialisation. Linked as a library, so that a binary that uses neither gets no TLS directory.
//
// The guard lock and condition are shared by every thread; the epoch and the destructor list are
// each thread's own.
#include <windows.h>
#include <limits.h>

extern "C" {
// The loader fills in the index and gives each thread a copy of .tls (from _tls_start to _tls_end).
ULONG _tls_index = 0;
#pragma section(".tls", long, read, write)
#pragma section(".tls$ZZZ", long, read, write)
__declspec(allocate(".tls")) char _tls_start = 0;
__declspec(allocate(".tls$ZZZ")) char _tls_end = 0;
#pragma section(".CRT$XLA", long, read)
#pragma section(".CRT$XLZ", long, read)
__declspec(allocate(".CRT$XLA")) PIMAGE_TLS_CALLBACK __xl_a = nullptr;
__declspec(allocate(".CRT$XLZ")) PIMAGE_TLS_CALLBACK __xl_z = nullptr;
extern const IMAGE_TLS_DIRECTORY _tls_used = {reinterpret_cast<ULONG_PTR>(&_tls_start),
                                              reinterpret_cast<ULONG_PTR>(&_tls_end),
                                              reinterpret_cast<ULONG_PTR>(&_tls_index),
                                              reinterpret_cast<ULONG_PTR>(&__xl_a + 1),
                                              0,
                                              0};
}
#ifdef _M_IX86
// The TEB offset of the thread's TLS array, which the compiler reads through fs:. (x64 code
// reads gs:[0x58] directly.)
__asm__(".globl __tls_array\n__tls_array = 44\n");
#endif

// Thread-safe statics, MSVC's protocol: a guard is 0 (never begun), -1 (being initialised) or the
// epoch at which it completed; a thread whose epoch is at least the guard's skips the header call.
extern "C" {
int _Init_global_epoch = INT_MIN;
__declspec(thread) int _Init_thread_epoch = INT_MIN;
}
namespace {
SRWLOCK guardLock = SRWLOCK_INIT;
CONDITION_VARIABLE guardDone = CONDITION_VARIABLE_INIT;
}  // namespace

extern "C" void __cdecl _Init_thread_header(int* guard) {
  AcquireSRWLockExclusive(&guardLock);
  if (*guard == 0) {
    *guard = -1;
  } else {
    while (*guard == -1) {
      SleepConditionVariableSRW(&guardDone, &guardLock, INFINITE, 0);
      if (*guard == 0) {  // the other initialisation threw
        *guard = -1;
        ReleaseSRWLockExclusive(&guardLock);
        return;
      }
    }
    _Init_thread_epoch = _Init_global_epoch;
  }
  ReleaseSRWLockExclusive(&guardLock);
}

extern "C" void __cdecl _Init_thread_abort(int* guard) {
  AcquireSRWLockExclusive(&guardLock);
  *guard = 0;
  ReleaseSRWLockExclusive(&guardLock);
  WakeAllConditionVariable(&guardDone);
}

extern "C" void __cdecl _Init_thread_footer(int* guard) {
  AcquireSRWLockExclusive(&guardLock);
  ++_Init_global_epoch;
  *guard = _Init_global_epoch;
  _Init_thread_epoch = _Init_global_epoch;
  ReleaseSRWLockExclusive(&guardLock);
  WakeAllConditionVariable(&guardDone);
}

// Dynamic initialisation and destruction of thread_local objects (MSVC's tlsdyn): the compiler
// puts each TU's initialiser in .CRT$XDU and, on access, calls __dyn_tls_on_demand_init while the
// thread's __tls_guard is false (threads that existed before the DLL was loaded, and the loading
// thread itself, get no TLS callback for it).
typedef void(__cdecl* _PVFV)(void);
extern "C" {
#pragma section(".CRT$XDA", long, read)
#pragma section(".CRT$XDZ", long, read)
__declspec(allocate(".CRT$XDA")) _PVFV __xd_a = nullptr;
__declspec(allocate(".CRT$XDZ")) _PVFV __xd_z = nullptr;
__declspec(thread) bool __tls_guard = false;
}
namespace {
constexpr int kThreadDestructors = 64;
__declspec(thread) _PVFV threadDestructors[kThreadDestructors];
__declspec(thread) int threadDestructorCount = 0;
}  // namespace

extern "C" void NTAPI __dyn_tls_init(PVOID, DWORD reason, LPVOID) {
  if (reason != DLL_THREAD_ATTACH || __tls_guard) return;
  __tls_guard = true;
  for (_PVFV* initializer = &__xd_a + 1; initializer != &__xd_z; ++initializer) {
    if (*initializer) (*initializer)();
  }
}

extern "C" void __cdecl __dyn_tls_on_demand_init() {
  __dyn_tls_init(nullptr, DLL_THREAD_ATTACH, nullptr);
}

// Registers a thread_local object's destructor for this thread's exit.
extern "C" int __cdecl __tlregdtor(_PVFV destructor) {
  if (threadDestructorCount == kThreadDestructors) return -1;
  threadDestructors[threadDestructorCount++] = destructor;
  return 0;
}

extern "C" void NTAPI quon_dyn_tls_dtor(PVOID, DWORD reason, LPVOID) {
  if (reason != DLL_THREAD_DETACH && reason != DLL_PROCESS_DETACH) return;
  while (threadDestructorCount > 0) threadDestructors[--threadDestructorCount]();
}

#pragma section(".CRT$XLC", long, read)
#pragma section(".CRT$XLD", long, read)
extern "C" __declspec(allocate(".CRT$XLC")) const PIMAGE_TLS_CALLBACK __xl_c = __dyn_tls_init;
extern "C" __declspec(allocate(".CRT$XLD")) const PIMAGE_TLS_CALLBACK __xl_d = quon_dyn_tls_dtor;
#ifdef _M_X64
#pragma comment(linker, "/include:__xl_c")
#pragma comment(linker, "/include:__xl_d")
#else
#pragma comment(linker, "/include:___xl_c")
#pragma comment(linker, "/include:___xl_d")
#endif
