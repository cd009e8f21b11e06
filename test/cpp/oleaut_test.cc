// The Linux layer's BSTRs, VARIANTs and code-page conversions, against Windows' contracts.
//
// The module builds its query texts and reads its values through these, and converts the UUID
// it digests: a wrong length prefix, a leaked value or a wrong byte changes what servers see.
#include <malloc.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"

#if defined(__SANITIZE_ADDRESS__)  // GCC
#define QUON_ADDRESS_SANITIZER 1
#elif defined(__has_feature)  // Clang
#if __has_feature(address_sanitizer)
#define QUON_ADDRESS_SANITIZER 1
#endif
#endif
#if QUON_ADDRESS_SANITIZER
// The sanitizer runtime's allocator statistics (<sanitizer/allocator_interface.h>, which only
// Clang installs; GCC's runtime has the function as well).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

std::uint32_t lengthPrefix(BSTR text) {
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof bytes, sizeof bytes);
  return bytes;
}

// Bytes the allocator has handed out and not yet taken back. AddressSanitizer replaces glibc's
// allocator, whose statistics then stay 0; it keeps its own count.
std::size_t bytesInUse() {
#if QUON_ADDRESS_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(Bstr, CarriesItsByteLengthBeforeTheTextAndCopiesTheText) {
  const BSTR text = SysAllocString(u"AB\u00E9\U0001F600");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(lengthPrefix(text), 5u * sizeof(OLECHAR));
  EXPECT_EQ(SysStringLen(text), 5u);
  EXPECT_EQ(std::u16string(text), u"AB\u00E9\U0001F600");
  SysFreeString(text);

  const BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  SysFreeString(empty);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);  // harmless, as on Windows
}

TEST(Bstr, OfAGivenLengthCopiesThatManyUnitsAndTerminatesThem) {
  const BSTR text = SysAllocStringLen(u"AB\0CDEF", 5);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(lengthPrefix(text), 5u * sizeof(OLECHAR));
  EXPECT_EQ(SysStringLen(text), 5u);
  EXPECT_EQ(std::u16string(text, 6), std::u16string(u"AB\0CD\0", 6));
  SysFreeString(text);

  // Without a text the units are left for the caller to fill; the terminator is still there.
  const BSTR blank = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(SysStringLen(blank), 3u);
  EXPECT_EQ(blank[3], 0);
  SysFreeString(blank);

  const BSTR empty = SysAllocStringLen(u"AB", 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  SysFreeString(empty);
}

TEST(Variant, ClearFreesTheStringAndLeavesTheVariantEmpty) {
  // Large enough that the allocator's own bookkeeping cannot hide the release.
  const std::u16string large(1 << 20, u'x');
  const std::size_t before = bytesInUse();
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(large.c_str());
  ASSERT_NE(value.bstrVal, nullptr);
  EXPECT_GE(bytesInUse(), before + large.size() * sizeof(OLECHAR));

  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_LT(bytesInUse(), before + large.size());
}

struct ConversionCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const ConversionCase& c, std::ostream* out) {
  *out << c.name;
}

// Pairs that convert into each other in both directions.
const ConversionCase kRoundTrips[] = {
    {"ascii", "00112233-4455-6677-8899-AABBCCDDEEFF", u"00112233-4455-6677-8899-AABBCCDDEEFF"},
    {"two_and_three_bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
    {"surrogate_pair", "a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
};

class RoundTrip : public testing::TestWithParam<ConversionCase> {};

TEST_P(RoundTrip, NarrowToWide) {
  const ConversionCase& c = GetParam();
  const int size = MultiByteToWideChar(CP_ACP, 0, c.utf8.c_str(), -1, nullptr, 0);
  ASSERT_EQ(size, static_cast<int>(c.utf16.size()) + 1);  // the terminator counts
  std::vector<WideChar> out(static_cast<std::size_t>(size), u'#');
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, c.utf8.c_str(), -1, out.data(), size), size);
  EXPECT_EQ(std::u16string(out.data()), c.utf16);
  EXPECT_EQ(out.back(), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.utf8.c_str(), -1, out.data(), size - 1), 0);
}

TEST_P(RoundTrip, WideToNarrow) {
  const ConversionCase& c = GetParam();
  const int size =
      WideCharToMultiByte(CP_ACP, 0, c.utf16.c_str(), -1, nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(size, static_cast<int>(c.utf8.size()) + 1);
  std::vector<char> out(static_cast<std::size_t>(size), '#');
  BOOL usedDefault = 1;
  ASSERT_EQ(
      WideCharToMultiByte(CP_ACP, 0, c.utf16.c_str(), -1, out.data(), size, nullptr, &usedDefault),
      size);
  EXPECT_EQ(std::string(out.data()), c.utf8);
  EXPECT_EQ(out.back(), 0);
  EXPECT_EQ(usedDefault, 0);
  EXPECT_EQ(
      WideCharToMultiByte(CP_ACP, 0, c.utf16.c_str(), -1, out.data(), size - 1, nullptr, nullptr),
      0);
}

INSTANTIATE_TEST_SUITE_P(CodePages, RoundTrip, testing::ValuesIn(kRoundTrips),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CodePages, UnpairedSurrogatesBecomeTheReplacementCharacter) {
  const struct {
    std::u16string text;
    std::string expected;
  } cases[] = {
      {u"a\xD83Dz", "a\xEF\xBF\xBDz"},  // high without low
      {u"a\xDE00z", "a\xEF\xBF\xBDz"},  // low without high
      {u"a\xD83D", "a\xEF\xBF\xBD"},    // high at the end of the text
  };
  for (const auto& c : cases) {
    char out[16] = {};
    BOOL usedDefault = 0;
    const int size =
        WideCharToMultiByte(CP_ACP, 0, c.text.c_str(), -1, out, sizeof out, nullptr, &usedDefault);
    EXPECT_EQ(size, static_cast<int>(c.expected.size()) + 1);
    EXPECT_EQ(std::string(out), c.expected);
    EXPECT_EQ(usedDefault, 1);
  }
}

TEST(CodePages, MalformedUtf8BecomesTheReplacementCharacter) {
  WideChar out[8] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC3(\xFF", -1, out, 8), 4);
  EXPECT_EQ(std::u16string(out), u"\xFFFD(\xFFFD");
}

}  // namespace
