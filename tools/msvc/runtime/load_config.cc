// The load configuration that MSVC's static runtime gives every image: the loader reads the /GS
// cookie's place, on ia32 the SafeSEH table (the only exception handlers it will dispatch to in
// this image; the linker fills it from /safeseh) and the Control Flow Guard tables of /guard:cf.
#include <windows.h>

#ifdef _M_X64
// /guard:cf on x64: the compiler calls indirect targets through __guard_dispatch_icall_fptr
// (target in rax) and checks some through __guard_check_icall_fptr (target in rcx). The loader
// replaces both when CFG is on; MSVC keeps them in .00cfg (read-only; lld-link keeps it a
// section of its own).
extern "C" void _guard_check_icall_nop(uintptr_t) {}
extern "C" void _guard_dispatch_icall_nop();
__asm__(
    ".text\n"
    ".globl _guard_dispatch_icall_nop\n"
    ".p2align 4\n"
    "_guard_dispatch_icall_nop:\n"
    "  jmp *%rax\n");
#pragma section(".00cfg", read)
extern "C" __declspec(allocate(".00cfg")) void* const __guard_check_icall_fptr =
    reinterpret_cast<void*>(_guard_check_icall_nop);
extern "C" __declspec(allocate(".00cfg")) void* const __guard_dispatch_icall_fptr =
    reinterpret_cast<void*>(_guard_dispatch_icall_nop);

// IMAGE_LOAD_CONFIG_DIRECTORY64 through GuardFlags (148 bytes), no SafeSEH on x64 (unwind tables
// instead). In assembly: GuardFlags is a 32-bit field that holds an absolute linker symbol.
__asm__(
    ".section .rdata,\"dr\"\n"
    ".globl _load_config_used\n"
    ".p2align 3\n"
    "_load_config_used:\n"
    "  .long 148, 0\n"             // Size, TimeDateStamp
    "  .short 0, 0\n"              // MajorVersion, MinorVersion
    "  .long 0, 0, 0\n"            // GlobalFlagsClear/Set, CriticalSectionDefaultTimeout
    "  .quad 0, 0, 0, 0, 0, 0\n"   // DeCommit*, LockPrefixTable, MaximumAllocationSize,
                                   // VirtualMemoryThreshold, ProcessAffinityMask
    "  .long 0\n"                  // ProcessHeapFlags
    "  .short 0, 0\n"              // CSDVersion, DependentLoadFlags
    "  .quad 0\n"                  // EditList
    "  .quad __security_cookie\n"  // SecurityCookie
    "  .quad 0, 0\n"               // SEHandlerTable, SEHandlerCount
    "  .quad __guard_check_icall_fptr\n"
    "  .quad __guard_dispatch_icall_fptr\n"
    "  .quad __guard_fids_table\n"
    "  .quad __guard_fids_count\n"
    "  .long __guard_flags\n"
    "  .long 0\n"
    ".text\n");
#else
// /guard:cf: the loader replaces the target of this pointer when CFG is on.
extern "C" void __fastcall _guard_check_icall_nop(uintptr_t) {}
extern "C" void* __guard_check_icall_fptr = reinterpret_cast<void*>(_guard_check_icall_nop);

// The linker defines these from /safeseh and /guard:cf.
extern "C" void* __safe_se_handler_table[];
extern "C" BYTE __safe_se_handler_count;
extern "C" void* __guard_fids_table[];
extern "C" BYTE __guard_fids_count;
extern "C" BYTE __guard_flags;
extern "C" uintptr_t __security_cookie;

struct LoadConfig32 {  // IMAGE_LOAD_CONFIG_DIRECTORY32 up to GuardFlags
  DWORD Size, TimeDateStamp;
  WORD MajorVersion, MinorVersion;
  DWORD GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout, DeCommitFreeBlockThreshold,
      DeCommitTotalFreeThreshold, LockPrefixTable, MaximumAllocationSize, VirtualMemoryThreshold,
      ProcessHeapFlags, ProcessAffinityMask;
  WORD CSDVersion, DependentLoadFlags;
  DWORD EditList;
  const void* SecurityCookie;
  const void* SEHandlerTable;
  DWORD SEHandlerCount;
  const void* GuardCFCheckFunctionPointer;
  const void* GuardCFDispatchFunctionPointer;
  const void* GuardCFFunctionTable;
  DWORD GuardCFFunctionCount;
  DWORD GuardFlags;
};
static_assert(sizeof(LoadConfig32) == 92, "IMAGE_LOAD_CONFIG_DIRECTORY32 through GuardFlags");

extern "C" const LoadConfig32 _load_config_used = {
    sizeof(LoadConfig32),
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    &__security_cookie,
    __safe_se_handler_table,
    reinterpret_cast<DWORD>(&__safe_se_handler_count),
    &__guard_check_icall_fptr,
    nullptr,
    __guard_fids_table,
    reinterpret_cast<DWORD>(&__guard_fids_count),
    reinterpret_cast<DWORD>(&__guard_flags),
};
#endif
