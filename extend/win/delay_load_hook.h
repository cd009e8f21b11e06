// The delay-load notification hook that binds the module's host functions to the executable that
// actually hosts it.
//
// The module imports its host functions lazily from "node.exe"; Node.js builds named iojs.exe,
// Electron and renamed copies export the same functions under another file name, so loading a
// library of that name could fail or bind to a second, wrong copy.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // as windows_api.h has it, so either may come first
#endif
#include <windows.h>

#include <delayimp.h>  // needs windows.h first

// Returns the main executable's handle for dliNotePreLoadLibrary of "iojs.exe" or "node.exe"
// (any letter case), and null, the loader's default, for every other name and notification.
FARPROC WINAPI delayLoadHook(unsigned notification, PDelayLoadInfo info);
