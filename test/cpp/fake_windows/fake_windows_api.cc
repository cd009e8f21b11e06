// The plain parts of the tests' Windows API: GUIDs, BSTRs, VARIANTs and UTF-8 code pages.
//
// BSTRs come from nothrow array new, so that the allocation hook of the tests can fail them and
// see them released, which the COM allocator of Windows would hide.
#include <cstring>
#include <new>

#include "fake_windows_api.h"

const CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---- BSTR and VARIANT ---------------------------------------------------------------------

namespace {

constexpr std::size_t kBstrPrefix = sizeof(std::uint32_t);  // the length in bytes

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  const std::size_t bytes = std::size_t{length} * sizeof(OLECHAR);
  if (bytes > UINT32_MAX - sizeof(OLECHAR)) return nullptr;
  auto* block = new (std::nothrow) unsigned char[kBstrPrefix + bytes + sizeof(OLECHAR)];
  if (!block) return nullptr;
  const auto prefix = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &prefix, kBstrPrefix);
  auto* result = reinterpret_cast<BSTR>(block + kBstrPrefix);
  if (text) std::memcpy(result, text, bytes);
  result[length] = 0;
  return result;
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
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  VariantInit(value);
  return S_OK;
}

// ---- Code pages ---------------------------------------------------------------------------

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence at `text[*i]` (of `length` bytes) and advances `*i` past it.
char32_t decodeUtf8(const unsigned char* text, std::size_t length, std::size_t* i) {
  const unsigned char lead = text[(*i)++];
  if (lead < 0x80) return lead;
  const int extra = (lead & 0xE0) == 0xC0   ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : 0;
  if (extra == 0) return kReplacement;
  char32_t point = lead & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (*i >= length || (text[*i] & 0xC0) != 0x80) return kReplacement;
    point = point << 6 | (text[(*i)++] & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
  const bool valid =
      point >= kShortest[extra] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
  return valid ? point : kReplacement;
}

// Decodes the UTF-16 unit or pair at `text[*i]` and advances `*i` past it.
char32_t decodeUtf16(const WCHAR* text, std::size_t length, std::size_t* i) {
  const char32_t unit = text[(*i)++];
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit <= 0xDBFF && *i < length && text[*i] >= 0xDC00 && text[*i] <= 0xDFFF) {
    return 0x10000 + ((unit - 0xD800) << 10) + (text[(*i)++] - 0xDC00);
  }
  return kReplacement;
}

// Runs `convert(sink)`, which hands each output unit to `sink`, as Windows' converters answer:
// the count needed when `outSize` is 0, else the count written, or 0 when it does not fit.
template <typename Unit, typename Convert>
int deliver(Convert convert, Unit* out, int outSize) {
  std::size_t needed = 0;
  convert([&needed](Unit) { ++needed; });
  if (needed > INT32_MAX) return 0;
  if (outSize == 0) return static_cast<int>(needed);
  if (!out || static_cast<std::size_t>(outSize) < needed) return 0;
  convert([&out](Unit unit) { *out++ = unit; });
  return static_cast<int>(needed);
}

// Windows converts in many code pages; the procedure asks for the system's ANSI one only, so
// that is the only one answered here, and any other shows as a failed conversion.
bool validArguments(UINT codePage, const void* text, int length, int outSize) {
  return codePage == CP_ACP && text && length >= -1 && length != 0 && outSize >= 0;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR text, int length, LPWSTR out, int outSize) {
  if (!validArguments(codePage, text, length, outSize)) return 0;
  const std::size_t bytes = length == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
  const auto* input = reinterpret_cast<const unsigned char*>(text);
  const auto convert = [input, bytes](auto sink) {
    for (std::size_t i = 0; i < bytes;) {
      const char32_t point = decodeUtf8(input, bytes, &i);
      if (point < 0x10000) {
        sink(static_cast<WCHAR>(point));
      } else {
        sink(static_cast<WCHAR>(0xD800 + ((point - 0x10000) >> 10)));
        sink(static_cast<WCHAR>(0xDC00 + ((point - 0x10000) & 0x3FF)));
      }
    }
  };
  return deliver<WCHAR>(convert, out, outSize);
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR text, int length, LPSTR out, int outSize,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
  // UTF-8 has no default character: Windows refuses either argument for it.
  if (!validArguments(codePage, text, length, outSize) || defaultChar || usedDefault) return 0;
  std::size_t units = static_cast<std::size_t>(length);
  if (length == -1) {
    units = 1;  // the terminator is converted too
    while (text[units - 1] != 0) ++units;
  }
  const auto convert = [text, units](auto sink) {
    for (std::size_t i = 0; i < units;) {
      const char32_t point = decodeUtf16(text, units, &i);
      if (point < 0x80) {
        sink(static_cast<char>(point));
        continue;
      }
      constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
      const int extra = point < 0x800 ? 1 : point < 0x10000 ? 2 : 3;
      sink(static_cast<char>(kLead[extra] | point >> (6 * extra)));
      for (int k = extra - 1; k >= 0; --k)
        sink(static_cast<char>(0x80 | (point >> (6 * k) & 0x3F)));
    }
  };
  return deliver<char>(convert, out, outSize);
}
