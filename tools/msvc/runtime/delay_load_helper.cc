// delayimp.lib's part: the helper that binds a delay-loaded import (the host's node.exe
// functions) at its first call. It asks __pfnDliNotifyHook2 first at each step, as MSVC's helper
// does, which is how the module's own hook binds the imports to a host under any file name.
// Failures raise the delay-load exceptions MSVC's helper raises.
//
// Runs on whichever thread first calls an import; two threads may bind the same one at once, so
// the module handle is swapped in atomically and a second reference freed.
#include <windows.h>

#include <delayimp.h>

extern "C" const PfnDliHook __pfnDliFailureHook2 = nullptr;
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

template <typename T>
T fromRva(DWORD rva) {
  return reinterpret_cast<T>(reinterpret_cast<BYTE*>(&__ImageBase) + rva);
}

FARPROC notify(PfnDliHook hook, unsigned note, DelayLoadInfo* info) {
  return hook ? hook(note, info) : nullptr;
}

[[noreturn]] void fail(DWORD code, DelayLoadInfo* info) {
  ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
  RaiseException(VcppException(ERROR_SEVERITY_ERROR, code), 0, 1, &argument);
  __builtin_unreachable();
}

}  // namespace

extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* iatEntry) {
  const auto iat = fromRva<PImgThunkData>(descriptor->rvaIAT);
  const auto names = fromRva<PCImgThunkData>(descriptor->rvaINT);
  const auto moduleSlot = fromRva<HMODULE*>(descriptor->rvaHmod);
  const size_t index = reinterpret_cast<PImgThunkData>(iatEntry) - iat;

  DelayLoadInfo info = {};
  info.cb = sizeof info;
  info.pidd = descriptor;
  info.ppfn = iatEntry;
  info.szDll = fromRva<LPCSTR>(descriptor->rvaDLLName);
  info.dlp.fImportByName = !IMAGE_SNAP_BY_ORDINAL(names[index].u1.Ordinal);
  if (info.dlp.fImportByName) {
    info.dlp.szProcName = reinterpret_cast<LPCSTR>(
        fromRva<PIMAGE_IMPORT_BY_NAME>(names[index].u1.AddressOfData)->Name);
  } else {
    info.dlp.dwOrdinal = IMAGE_ORDINAL(names[index].u1.Ordinal);
  }

  FARPROC function = notify(__pfnDliNotifyHook2, dliStartProcessing, &info);
  if (!function) {
    HMODULE module = *moduleSlot;
    if (!module) {
      module = reinterpret_cast<HMODULE>(notify(__pfnDliNotifyHook2, dliNotePreLoadLibrary, &info));
      if (!module) module = LoadLibraryA(info.szDll);
      if (!module) {
        info.dwLastError = GetLastError();
        module = reinterpret_cast<HMODULE>(notify(__pfnDliFailureHook2, dliFailLoadLib, &info));
        if (!module) fail(ERROR_MOD_NOT_FOUND, &info);
      }
      HMODULE previous = static_cast<HMODULE>(
          InterlockedExchangePointer(reinterpret_cast<void* volatile*>(moduleSlot), module));
      if (previous == module) FreeLibrary(module);  // another thread got there first
    }
    info.hmodCur = module;
    function = notify(__pfnDliNotifyHook2, dliNotePreGetProcAddress, &info);
    if (!function) function = GetProcAddress(module, info.dlp.szProcName);
    if (!function) {
      info.dwLastError = GetLastError();
      function = notify(__pfnDliFailureHook2, dliFailGetProc, &info);
      if (!function) fail(ERROR_PROC_NOT_FOUND, &info);
    }
    *iatEntry = function;
  }
  info.pfnCur = function;
  notify(__pfnDliNotifyHook2, dliNoteEndProcessing, &info);
  return function;
}
