// An owner of one COM interface reference, for code that obtains interfaces through out-pointers.
#pragma once

#include "windows_api.h"

// Holds one reference to `Interface` and releases it when reset or destroyed.
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }

  Interface* get() const { return pointer; }
  Interface* operator->() const { return pointer; }
  // Releases what is held and returns the slot for a call that hands out a new reference.
  Interface** put() {
    reset();
    return &pointer;
  }
  // The same slot, as the void** that creation and QueryInterface take.
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (pointer) pointer->Release();
    pointer = nullptr;
  }

 private:
  Interface* pointer = nullptr;
};
