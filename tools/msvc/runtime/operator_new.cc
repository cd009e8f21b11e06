// The global operator new and delete of MSVC's static runtime, over the UCRT's heap: a failed
// allocation asks the new handler, then throws std::bad_alloc, which the module's exception
// boundary turns into the failure result.
#include <stdlib.h>
#include <new>

extern "C" __declspec(dllimport) int __cdecl _callnewh(size_t);

void* __cdecl operator new(size_t size) {
  for (;;) {
    if (void* block = malloc(size ? size : 1)) return block;
    if (_callnewh(size) == 0) throw std::bad_alloc();
  }
}
void* __cdecl operator new[](size_t size) {
  return operator new(size);
}
void* __cdecl operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* __cdecl operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void __cdecl operator delete(void* block) noexcept {
  free(block);
}
void __cdecl operator delete[](void* block) noexcept {
  free(block);
}
void __cdecl operator delete(void* block, size_t) noexcept {
  free(block);
}
void __cdecl operator delete[](void* block, size_t) noexcept {
  free(block);
}
void __cdecl operator delete(void* block, const std::nothrow_t&) noexcept {
  free(block);
}
void __cdecl operator delete[](void* block, const std::nothrow_t&) noexcept {
  free(block);
}

const std::nothrow_t std::nothrow{};
