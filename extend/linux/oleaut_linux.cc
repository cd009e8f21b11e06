// BSTRs and VARIANTs, as OLE Automation gives them: the WMI layer hands property values out in
// them, and the inventory query makes its texts with them, as on Windows.
#include <cstdint>
#include <cstring>
#include <new>

#include "win_api.h"

namespace {

// A BSTR is preceded by its length in bytes, and its text is NUL-terminated.
constexpr std::size_t kBstrPrefix = sizeof(std::uint32_t);

// A BSTR of `units` units, copied from `text` unless it is null; always NUL-terminated.
BSTR allocateBstr(const OLECHAR* text, std::size_t units) {
  const std::size_t bytes = units * sizeof(OLECHAR);
  if (bytes > UINT32_MAX - sizeof(OLECHAR)) return nullptr;
  auto* block = new (std::nothrow) unsigned char[kBstrPrefix + bytes + sizeof(OLECHAR)];
  if (!block) return nullptr;
  const auto prefix = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &prefix, kBstrPrefix);
  auto* result = reinterpret_cast<BSTR>(block + kBstrPrefix);
  if (text) std::memcpy(result, text, bytes);
  result[units] = 0;
  return result;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  std::size_t units = 0;
  while (text[units] != 0) ++units;
  return allocateBstr(text, units);
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  return allocateBstr(text, length);
}

void SysFreeString(BSTR text) {
  if (text) delete[](reinterpret_cast<unsigned char*>(text) - kBstrPrefix);
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - kBstrPrefix, kBstrPrefix);
  return bytes / sizeof(OLECHAR);
}

void VariantInit(VARIANT* value) {
  std::memset(value, 0, sizeof *value);
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  VariantInit(value);
  return S_OK;
}
