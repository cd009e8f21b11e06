// vcruntime's memcpy, memmove and memset, which the compiler calls for copies and fills it does
// not expand inline. No header may be included: one that declares these functions dllimport
// would make the definitions exports of the module.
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
