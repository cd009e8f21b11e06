// Code-page conversion, as Kernel32's MultiByteToWideChar and WideCharToMultiByte give it.
//
// The system ANSI code page is UTF-8 here. Malformed input converts to U+FFFD, as Windows'
// UTF-8 conversions do without MB_ERR_INVALID_CHARS.
#include <cstdint>
#include <cstring>

#include "win_api.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSupportedCodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_UTF8;
}

// Decodes one UTF-8 sequence at `text[*i]` (of `length` bytes) and advances `*i`.
char32_t decodeUtf8(const unsigned char* text, std::size_t length, std::size_t* i) {
  const unsigned char lead = text[(*i)++];
  if (lead < 0x80) return lead;
  int extra;
  char32_t point;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, point = lead & 0x07, minimum = 0x10000;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (*i >= length || (text[*i] & 0xC0) != 0x80) return kReplacement;
    point = point << 6 | (text[(*i)++] & 0x3F);
  }
  if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return kReplacement;
  }
  return point;
}

// Converts `count` input elements with `convert(sink)` as Windows' converters answer: the size
// needed when `outSize` is 0, the count written when it fits, 0 (nothing written) when it does
// not. The text is walked twice, once to count and once to write, so that no copy is made.
template <typename Unit, typename Convert>
int deliver(Convert convert, Unit* out, int outSize) {
  std::size_t needed = 0;
  convert([&needed](Unit) { ++needed; });
  if (needed > static_cast<std::size_t>(INT32_MAX)) return 0;
  if (outSize == 0) return static_cast<int>(needed);
  if (static_cast<std::size_t>(outSize) < needed || !out) return 0;
  Unit* next = out;
  convert([&next](Unit unit) { *next++ = unit; });
  return static_cast<int>(needed);
}

// Whether every unit of `text` is ASCII: these convert one to one, both ways. No early exit, so
// that the compiler can test many units at a time.
template <typename Unit>
bool isAscii(const Unit* text, std::size_t count) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < count; ++i) bits |= static_cast<std::uint32_t>(text[i]);
  return bits < 0x80;
}

// Copies ASCII `text` unit by unit as Windows' converters answer (see deliver).
template <typename From, typename To>
int deliverAscii(const From* text, std::size_t count, To* out, int outSize) {
  if (count > static_cast<std::size_t>(INT32_MAX)) return 0;
  if (outSize == 0) return static_cast<int>(count);
  if (static_cast<std::size_t>(outSize) < count || !out) return 0;
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<To>(text[i]);
  return static_cast<int>(count);
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR text, int length, LPWSTR out, int outSize) {
  if (!isSupportedCodePage(codePage) || !text || outSize < 0 || length < -1 || length == 0) {
    return 0;
  }
  const std::size_t bytes = length == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
  const auto* input = reinterpret_cast<const unsigned char*>(text);
  if (isAscii(input, bytes)) return deliverAscii(input, bytes, out, outSize);
  const auto convert = [input, bytes](auto sink) {
    for (std::size_t i = 0; i < bytes;) {
      const char32_t point = decodeUtf8(input, bytes, &i);
      if (point >= 0x10000) {
        sink(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
        sink(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
      } else {
        sink(static_cast<char16_t>(point));
      }
    }
  };
  return deliver<WCHAR>(convert, out, outSize);
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR text, int length, LPSTR out, int outSize,
                        LPCSTR, LPBOOL usedDefault) {
  if (!isSupportedCodePage(codePage) || !text || outSize < 0 || length < -1 || length == 0) {
    return 0;
  }
  std::size_t units = 0;
  if (length == -1) {
    while (text[units] != 0) ++units;
    ++units;  // the terminator is converted too
  } else {
    units = static_cast<std::size_t>(length);
  }
  if (isAscii(text, units)) {
    if (usedDefault) *usedDefault = 0;
    return deliverAscii(text, units, out, outSize);
  }
  bool replaced = false;
  const auto convert = [text, units, &replaced](auto sink) {
    for (std::size_t i = 0; i < units; ++i) {
      char32_t point = text[i];
      if (point >= 0xD800 && point <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
        point = 0x10000 + ((point - 0xD800) << 10) + (text[++i] - 0xDC00);
      } else if (point >= 0xD800 && point <= 0xDFFF) {
        point = kReplacement;
        replaced = true;
      }
      if (point < 0x80) {
        sink(static_cast<char>(point));
      } else if (point < 0x800) {
        sink(static_cast<char>(0xC0 | point >> 6));
        sink(static_cast<char>(0x80 | (point & 0x3F)));
      } else if (point < 0x10000) {
        sink(static_cast<char>(0xE0 | point >> 12));
        sink(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        sink(static_cast<char>(0x80 | (point & 0x3F)));
      } else {
        sink(static_cast<char>(0xF0 | point >> 18));
        sink(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
        sink(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        sink(static_cast<char>(0x80 | (point & 0x3F)));
      }
    }
  };
  const int result = deliver<char>(convert, out, outSize);
  if (usedDefault) *usedDefault = replaced ? 1 : 0;
  return result;
}
