/* Wine's corecrt_wstring.h as the UCRT's. memchr, memcmp, memcpy, memmove and memset belong to
   vcruntime (MSVC's vcruntime_string.h), which a /MT module links statically
   (tools/msvc/runtime/memory_primitives.cc): they are declared here without dllimport, where Wine
   declares them imported. An imported declaration would make the compiler call through an import
   slot that nothing fills. */
#pragma once
#define memchr __wine_memchr_shadow
#define memcmp __wine_memcmp_shadow
#define memcpy __wine_memcpy_shadow
#define memmove __wine_memmove_shadow
#define memset __wine_memset_shadow
#include_next <corecrt_wstring.h>
#undef memchr
#undef memcmp
#undef memcpy
#undef memmove
#undef memset
#ifdef __cplusplus
extern "C" {
#endif
void* __cdecl memchr(const void*, int, size_t);
int __cdecl memcmp(const void*, const void*, size_t);
void* __cdecl memcpy(void*, const void*, size_t);
void* __cdecl memmove(void*, const void*, size_t);
void* __cdecl memset(void*, int, size_t);
#ifdef __cplusplus
}
#endif
