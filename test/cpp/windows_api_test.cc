// What the Windows procedure relies on from OLE Automation and the code pages, asked of Windows'
// own libraries in unit_tests.exe (under Wine here) and of the tests' stand-in in
// windows_procedure_tests, so that what the procedure's tests show over the stand-in holds on
// Windows.
//
// The inventory query makes its texts with SysAllocStringLen (with units, and without for a text
// converted into it), reads values through VARIANTs, and converts texts through the system ANSI
// code page in two calls; the UUID digested is the bytes of that conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "win/windows_api.h"

namespace {

using WideText = std::basic_string<WideChar>;

std::uint32_t lengthPrefix(BSTR text) {
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof bytes, sizeof bytes);
  return bytes;
}

TEST(Bstr, OfAGivenLengthHoldsThatManyUnitsAfterItsByteLengthAndBeforeATerminator) {
  const struct {
    const char* name;
    const OLECHAR* units;  // null: left for the caller to fill
    UINT length;
  } cases[] = {
      {"units with a NUL among them", OLESTR("AB\0CDEF"), 5},
      {"no units given", nullptr, 3},
      {"empty", OLESTR("AB"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BSTR text = SysAllocStringLen(c.units, c.length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), c.length);
    EXPECT_EQ(lengthPrefix(text), c.length * sizeof(OLECHAR));
    if (c.units) {
      EXPECT_EQ(WideText(text, c.length), WideText(c.units, c.length));
    }
    EXPECT_EQ(text[c.length], 0);
    SysFreeString(text);
  }
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);  // harmless
}

TEST(Variant, StartsEmptyAndIsLeftEmptyWhenCleared) {
  VARIANT value;
  std::memset(&value, 0xA5, sizeof value);
  VariantInit(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocStringLen(OLESTR("UUID"), 4);
  ASSERT_NE(value.bstrVal, nullptr);
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&value), S_OK);  // the destructor of every value clears it again
}

struct ConversionCase {
  const char* name;
  const WideChar* wide;
  const char* narrow;
};

// What the procedure converts: query texts to wide, values to the ANSI code page. ASCII, whose
// bytes every ANSI code page keeps.
const ConversionCase kConversions[] = {
    {"a UUID", OLESTR("00112233-4455-6677-8899-AABBCCDDEEFF"),
     "00112233-4455-6677-8899-AABBCCDDEEFF"},
    {"the fallback", OLESTR("11111"), "11111"},
    {"a query", OLESTR("SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID IS NOT NULL)"),
     "SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID IS NOT NULL)"},
    {"empty", OLESTR(""), ""},
};

TEST(CodePage, WideToAnsiMeasuresThenConvertsWithTheTerminator) {
  for (const ConversionCase& c : kConversions) {
    SCOPED_TRACE(c.name);
    const int size = static_cast<int>(std::strlen(c.narrow)) + 1;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.wide, -1, nullptr, 0, nullptr, nullptr), size);
    std::string out(static_cast<std::size_t>(size) + 1, '#');
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, c.wide, -1, &out[0], size, nullptr, nullptr), size);
    EXPECT_EQ(out, std::string(c.narrow, static_cast<std::size_t>(size)) + '#');
    // Too small a buffer converts nothing that counts: the procedure measures and tries again.
    // (A size of 0 asks for the measure.)
    if (size > 1) {
      EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.wide, -1, &out[0], size - 1, nullptr, nullptr), 0);
    }
  }
}

TEST(CodePage, AnsiToWideMeasuresThenConvertsWithOrWithoutTheTerminator) {
  for (const ConversionCase& c : kConversions) {
    SCOPED_TRACE(c.name);
    const int length = static_cast<int>(std::strlen(c.narrow));
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.narrow, -1, nullptr, 0), length + 1);
    WideText out(static_cast<std::size_t>(length) + 2, WideChar('#'));
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, c.narrow, -1, &out[0], length + 1), length + 1);
    EXPECT_EQ(out, WideText(c.wide, static_cast<std::size_t>(length) + 1) + WideChar('#'));
    if (length > 0) {
      EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.narrow, -1, &out[0], length), 0);
    }
    // A counted text converts without a terminator (the UUID line); an empty one not at all.
    out.assign(static_cast<std::size_t>(length) + 1, WideChar('#'));
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.narrow, length, &out[0], length + 1), length);
    EXPECT_EQ(out, WideText(c.wide, static_cast<std::size_t>(length)) + WideChar('#'));
  }
}

}  // namespace
