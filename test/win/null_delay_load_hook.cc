// Stands in for extend/win/delay_load_hook.cc in a test build of the add-on: no notification
// hook, so the loader's default applies and node.exe is loaded by its name. Such a build still
// works in node.exe but must fail in a renamed host, which the tests show.
#include <windows.h>

#include <delayimp.h>

decltype(__pfnDliNotifyHook2) __pfnDliNotifyHook2 = nullptr;
