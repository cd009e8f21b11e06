// The Windows procedure's queryProductUuid (win/product_uuid_win.cc) under the product-UUID
// identifier, over the scripted COM and WMI: the lines written and the digest returned for each
// outcome of the query, and the description of the same outcome, which must name the source
// digested.
//
// Servers store these digests, so the expected values are fixed MD5 texts, not recomputed here.
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device_identifiers.h"
#include "fake_com.h"
#include "hardware_values.h"
#include "source_description.h"
#include "test_text.h"

namespace {

using fake_com::Script;

constexpr const char* kUuid = "00112233-4455-6677-8899-AABBCCDDEEFF";
constexpr const char* kUuidDigest = "320fc9484f9d0c0b45733192a5341e68";
constexpr const char* kFallbackDigest = "b0baee9d279d34fa1dfd71aadb908c3f";  // MD5 of "11111"

// The description's "uuid" of each kind of outcome.
constexpr const char* kFromWmi = R"({"source":"wmi","passedOver":[]})";
constexpr const char* kFallback =
    R"({"source":"fallback","passedOver":[{"source":"wmi","reason":"unreadable"}]})";
constexpr const char* kNoObject =
    R"({"source":null,"passedOver":[{"source":"wmi","reason":"absent"}]})";
constexpr const char* kEmptyText =
    R"({"source":null,"passedOver":[{"source":"wmi","reason":"empty"}]})";

std::string repeated(int times, const std::string& text) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

Script delivering(std::vector<std::string> values) {
  Script script;
  for (const std::string& value : values) script.values.push_back(wide(value));
  return script;
}

Script delivering(std::size_t count, const std::string& value) {
  return delivering(std::vector<std::string>(count, value));
}

Script deliveringValues(std::vector<fake_com::FakeValue> values) {
  Script script;
  script.values = std::move(values);
  return script;
}

Script failingAt(HRESULT Script::*stage, HRESULT hr) {
  Script script = delivering({kUuid});
  script.*stage = hr;
  return script;
}

struct IdentifierCase {
  const char* name;
  Script script;
  std::string salt;
  std::string lines;
  std::string identifier;
  std::string described;  // the description's "uuid"
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const IdentifierCase& c, std::ostream* out) {
  *out << c.name;
}

const IdentifierCase kCases[] = {
    {"query_fails", failingAt(&Script::execQuery, WBEM_E_INVALID_QUERY), "", "-3\n11111\n",
     kFallbackDigest, kFallback},
    {"connection_fails", failingAt(&Script::connectServer, WBEM_E_INVALID_NAMESPACE), "",
     "s4-2147217394\n-2\n11111\n", kFallbackDigest, kFallback},
    {"multithreaded_apartment", failingAt(&Script::coInitialize, RPC_E_CHANGED_MODE), "",
     "s1\n-2\n11111\n", kFallbackDigest, kFallback},
    {"salt_follows_the_fallback", failingAt(&Script::execQuery, WBEM_E_INVALID_QUERY), "abc",
     "-3\n11111\n", "34b2b8c5aa4ef40c6ff5435f6b9de9ff", kFallback},  // MD5 of "11111abc"
    {"one_object", delivering({kUuid}), "", "s6\n1\n" + std::string(kUuid) + "\n", kUuidDigest,
     kFromWmi},
    {"salt_follows_the_uuid", delivering({kUuid}), "salt", "s6\n1\n" + std::string(kUuid) + "\n",
     "72a98cb1c17f65f3f8925ff3edb31cc3", kFromWmi},
    {"two_objects_first_counts", delivering({kUuid, "FFEEDDCC-BBAA-9988-7766-554433221100"}), "",
     "s6\n2\n" + std::string(kUuid) + "\n", kUuidDigest, kFromWmi},
    {"spaces_are_not_digested", delivering({"00112233-4455 -6677-8899-AABBCCDDEEFF "}), "",
     "s6\n1\n" + std::string(kUuid) + "\n", kUuidDigest, kFromWmi},
    {"no_object", delivering({}), "salt", "s6\n0\n\n", "", kNoObject},
    {"spaces_only", delivering({"    "}), "salt", "s6\n1\n\n", "", kEmptyText},
    {"hundred_units_whole", delivering({repeated(10, "0123456789")}), "",
     "s6\n1\n" + repeated(10, "0123456789") + "\n", "7a08b07e84641703e5f2c836aa59a170", kFromWmi},
    // The query reads at most ten objects; the count says so, the first still counts.
    {"ten_of_twelve_objects_counted", delivering(12, kUuid), "",
     "s6\n10\n" + std::string(kUuid) + "\n", kUuidDigest, kFromWmi},
    {"an_empty_first_object_counts", delivering({"", kUuid}), "salt", "s6\n2\n\n", "", kEmptyText},
    {"null_first_object_counts", deliveringValues({nullptr, wide(kUuid)}), "salt", "s6\n2\n\n", "",
     kEmptyText},
    // The text is digested in the system ANSI code page, which the stand-in makes UTF-8.
    {"digested_in_the_ansi_code_page", deliveringValues({u"\u00C4BC-\u20AC"}), "",
     "s6\n1\n\xC3\x84"
     "BC-\xE2\x82\xAC\n",
     "df572c3010e4a142f380e2267c6ae7f8", kFromWmi},
};

class UuidQueryOutcome : public testing::TestWithParam<IdentifierCase> {};

TEST_P(UuidQueryOutcome, WritesTheQueryLinesAndDigestsTheUuid) {
  const IdentifierCase& c = GetParam();
  fake_com::reset(c.script);
  testing::internal::CaptureStdout();
  const std::string identifier = computeUuidIdentifier(c.salt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines);
  EXPECT_EQ(identifier, c.identifier);
  EXPECT_EQ(fake_com::liveInterfaces(), 0);
}

TEST_P(UuidQueryOutcome, IsDescribedAsTheSourceDigested) {
  const IdentifierCase& c = GetParam();
  fake_com::reset(c.script);
  testing::internal::CaptureStdout();  // the query's own marker lines, checked above
  const std::string json = describeChoices(nullptr, queryProductUuid());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(json, R"({"adapter":null,"uuid":)" + c.described + "}");
  EXPECT_EQ(fake_com::liveInterfaces(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UuidQueryOutcome, testing::ValuesIn(kCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
