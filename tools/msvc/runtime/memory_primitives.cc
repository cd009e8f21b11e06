// vcruntime's memory primitives: memcpy, memmove and memset, which the compiler calls for copies
// and fills it does not expand inline, and memcmp and memchr, which the STL's char_traits reach
// through the compiler's builtins. The UCRT exports all but memset only from its private API set,
// which the module takes nothing else from. No header may be included: one that declares these
// functions dllimport would make the definitions exports of the module.
typedef __SIZE_TYPE__ size_t;

extern "C" void* __cdecl memcpy(void* destination, const void* source, size_t count) {
  void* d = destination;
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(count) : : "memory");
  return destination;
}

// Forward unless the destination starts inside the source; then backward, with the direction
// flag restored, as the ABI requires it clear at every call.
extern "C" void* __cdecl memmove(void* destination, const void* source, size_t count) {
  unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  if (d <= s || d >= s + count) {
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
  } else if (count) {
    d += count - 1;
    s += count - 1;
    __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
  }
  return destination;
}

extern "C" void* __cdecl memset(void* destination, int value, size_t count) {
  void* d = destination;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
  return destination;
}

extern "C" int __cdecl memcmp(const void* left, const void* right, size_t count) {
  const unsigned char* a = static_cast<const unsigned char*>(left);
  const unsigned char* b = static_cast<const unsigned char*>(right);
  for (size_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

extern "C" void* __cdecl memchr(const void* bytes, int value, size_t count) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    if (p[i] == static_cast<unsigned char>(value)) return const_cast<unsigned char*>(p + i);
  }
  return nullptr;
}
