// The Windows API that the Windows procedure of the identifiers speaks (IP Helper, COM/WMI, OLE
// Automation, code pages).
//
// On Windows it comes from the system headers. The same procedure is also compiled on Linux for
// its tests only, over a scripted stand-in that the test tree provides under the same names; the
// Linux add-on never includes this file.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

// The UTF-16 code unit of the platform's wide texts.
using WideChar = wchar_t;
#else
#include "fake_windows_api.h"
#endif
