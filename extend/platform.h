// The one place that knows which platform the module is built for.
//
// Shared code is written against the Windows API names (IP Helper, COM/WMI, OLE Automation,
// code pages). On Windows they come from the system headers; elsewhere from the module's own
// small layer in linux/, which answers as Windows would.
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
#include "linux/win_api.h"

using WideChar = char16_t;
#endif
