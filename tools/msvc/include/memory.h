/* Wine's memory.h declares the memory functions that corecrt_wstring.h declares, under the same
   guard: the stand-in there declares them as a /MT module links them. */
#pragma once
#include <corecrt_wstring.h>
