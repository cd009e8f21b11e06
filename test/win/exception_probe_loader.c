/* Loads exception_probe.dll (its path is the first argument) in a plain mingw-w64 program, runs
   exception_probe (every group, or those of the mask in the second argument) and prints its
   lines. On ia32 it also checks what Windows checks and Wine does
   not: every exception handler of the probe's image that a C++ throw meets in the fs:[0] chain
   must be listed in the image's SafeSEH table, as RtlIsValidHandler requires. Exits 0 when every
   case passed and no handler was unlisted. Standard output should be a file under Wine. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static HMODULE probe;
#ifdef _M_IX86
static DWORD* table;
static DWORD tableCount;
static long handlersChecked, handlersUnlisted, throwsSeen;

typedef struct Registration {
  struct Registration* next;
  void* handler;
} Registration;

/* Runs first for every exception: walks the thread's registrations as the dispatcher will. */
static LONG CALLBACK checkHandlers(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != 0xE06D7363) return EXCEPTION_CONTINUE_SEARCH;
  ++throwsSeen;
  Registration* registration;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(registration));
  BYTE* base = (BYTE*)probe;
  IMAGE_NT_HEADERS32* headers = (IMAGE_NT_HEADERS32*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
  for (; registration && registration != (Registration*)-1; registration = registration->next) {
    BYTE* handler = (BYTE*)registration->handler;
    if (handler < base || handler >= base + headers->OptionalHeader.SizeOfImage) continue;
    DWORD rva = (DWORD)(handler - base);
    ++handlersChecked;
    DWORD i = 0;
    while (i < tableCount && table[i] != rva) ++i;
    if (i == tableCount) {
      ++handlersUnlisted;
      printf("handler at RVA 0x%lx is not in the SafeSEH table\n", (unsigned long)rva);
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}
#endif

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  probe = LoadLibraryA(argv[1]);
  if (!probe) {
    printf("LoadLibrary failed: %lu\n", (unsigned long)GetLastError());
    return 2;
  }
#ifdef _M_IX86
  BYTE* base = (BYTE*)probe;
  IMAGE_NT_HEADERS32* headers = (IMAGE_NT_HEADERS32*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
  IMAGE_DATA_DIRECTORY directory =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  if (directory.VirtualAddress == 0) {
    printf("no load configuration\n");
    return 2;
  }
  IMAGE_LOAD_CONFIG_DIRECTORY32* config =
      (IMAGE_LOAD_CONFIG_DIRECTORY32*)(base + directory.VirtualAddress);
  table = (DWORD*)config->SEHandlerTable;
  tableCount = config->SEHandlerCount;
  AddVectoredExceptionHandler(1, checkHandlers);
#endif
  typedef int(__cdecl * Probe)(char*, int, unsigned);
  Probe run = (Probe)(void*)GetProcAddress(probe, "exception_probe");
  if (!run) {
    printf("exception_probe is not exported\n");
    return 2;
  }
  static char lines[8192];
  const int failures =
      run(lines, sizeof lines, argc == 3 ? (unsigned)strtoul(argv[2], NULL, 0) : ~0u);
  fputs(lines, stdout);
#ifdef _M_IX86
  printf("SafeSEH: %ld throws, %ld handlers of the image met, %ld not listed\n", throwsSeen,
         handlersChecked, handlersUnlisted);
  if (handlersChecked == 0 || handlersUnlisted > 0) return 1;
#endif
  return failures == 0 ? 0 : 1;
}
