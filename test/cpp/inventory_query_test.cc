// The Windows procedure's queryInventory (win/inventory_query.cc) against the scripted COM and WMI:
// what it asks for, what it releases and when, what it writes into the entries, and its marker line
// and result at every stage that can fail (a query that ran writes none).
//
// These are the cases the real platform cannot be made to produce on demand: a failure at a
// chosen stage, many objects, odd values, a BSTR that cannot be made.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_hook.h"
#include "fake_com.h"
#include "win/inventory_query.h"

namespace {

using fake_com::FakeValue;
using fake_com::Script;
using Events = std::vector<std::string>;

constexpr WideChar kUntouched = u'#';

const Events kSetup = {
    "CoInitializeEx(2)",
    "CoCreateInstance(WbemLocator)",
    "ConnectServer(ROOT\\CimV2)",
    "CoSetProxyBlanket(services,10,0,3,3,0)",
};
const std::string kUuidQuery =
    "ExecQuery(WQL,SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID IS NOT NULL),48)";

// The first `count` setup events followed by `rest`.
Events eventsAfter(std::size_t count, const Events& rest) {
  Events events(kSetup.begin(), kSetup.begin() + static_cast<std::ptrdiff_t>(count));
  events.insert(events.end(), rest.begin(), rest.end());
  return events;
}

std::vector<InventoryEntry> untouchedEntries(std::size_t count) {
  InventoryEntry entry;
  for (WideChar& unit : entry.text) unit = kUntouched;
  return std::vector<InventoryEntry>(count, entry);
}

std::u16string valueNumber(std::size_t i) {
  return u"V" + std::u16string(1, u'a' + i % 26);
}

class InventoryQueryTest : public testing::Test {
 protected:
  // Runs the product UUID row with `script` over `entries`, keeping the result and the lines
  // written.
  void run(Script script, std::vector<InventoryEntry>& entries, int capacity) {
    fake_com::reset(std::move(script));
    testing::internal::CaptureStdout();
    code = queryInventory(kProductUuidRow, entries.data(), capacity);
    output = testing::internal::GetCapturedStdout();
  }

  // Whatever the outcome, the call leaves nothing held, no BSTR allocated and COM balanced.
  void expectEverythingReleased() {
    EXPECT_EQ(fake_com::liveInterfaces(), 0);
    EXPECT_EQ(fake_com::openInitialisations(), 0);
    for (const NothrowArrayAllocation& allocation : nothrowArrayAllocations()) {
      EXPECT_TRUE(!allocation.block || allocation.released) << allocation.size << " bytes kept";
    }
  }

  NothrowAllocationScope allocations;
  int code = 0;
  std::string output;
};

// ---- Every stage ------------------------------------------------------------------------

struct StageCase {
  const char* name;
  Script script;
  int code;
  std::string output;
  Events events;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const StageCase& c, std::ostream* out) {
  *out << c.name;
}

Script failing(HRESULT Script::*stage, HRESULT hr) {
  Script script;
  script.values = {u"ABC"};
  script.*stage = hr;
  return script;
}

Script nextFailingAt(std::size_t objects) {
  Script script;
  script.values = {u"ABC"};
  script.nextFailsAfter = objects;
  return script;
}

const StageCase kStageCases[] = {
    {"CoInitializeEx", failing(&Script::coInitialize, RPC_E_CHANGED_MODE), -2, "s1\n",
     eventsAfter(1, {})},
    {"CoCreateInstance", failing(&Script::coCreateInstance, REGDB_E_CLASSNOTREG), -2, "s3\n",
     eventsAfter(2, {"CoUninitialize"})},
    {"ConnectServer", failing(&Script::connectServer, WBEM_E_INVALID_NAMESPACE), -2,
     "s4-2147217394\n", eventsAfter(3, {"Release(locator)", "CoUninitialize"})},
    {"ConnectServer_access", failing(&Script::connectServer, static_cast<HRESULT>(0x80041003)), -2,
     "s4-2147217405\n", eventsAfter(3, {"Release(locator)", "CoUninitialize"})},
    {"CoSetProxyBlanket", failing(&Script::setProxyBlanket, static_cast<HRESULT>(0x80070005)), -2,
     "s5\n", eventsAfter(4, {"Release(services)", "Release(locator)", "CoUninitialize"})},
    {"ExecQuery", failing(&Script::execQuery, WBEM_E_INVALID_QUERY), -3, "",
     eventsAfter(4, {kUuidQuery, "Release(services)", "Release(locator)", "CoUninitialize"})},
    {"Next", nextFailingAt(0), -3, "",
     eventsAfter(4, {kUuidQuery, "Next(-1,1)", "Release(enumerator)", "Release(services)",
                     "Release(locator)", "CoUninitialize"})},
    // S_FALSE (the thread was already in the apartment) is a success like any other; the marker
    // of a query that ran is its caller's.
    {"success", failing(&Script::coInitialize, S_FALSE), 1, "",
     eventsAfter(
         4, {kUuidQuery, "Next(-1,1)", "Get(object 0,UUID)", "Release(object 0)", "Next(-1,1)",
             "Release(enumerator)", "Release(services)", "Release(locator)", "CoUninitialize"})},
};

class InventoryQueryStage : public InventoryQueryTest,
                            public testing::WithParamInterface<StageCase> {};

TEST_P(InventoryQueryStage, StopsReleasesAndReportsAsTheStageRequires) {
  const StageCase& c = GetParam();
  std::vector<InventoryEntry> entries = untouchedEntries(2);
  run(c.script, entries, 2);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(output, c.output);
  EXPECT_EQ(fake_com::events(), c.events);
  expectEverythingReleased();
  EXPECT_EQ(std::u16string(entries[0].text, 3), c.code > 0 ? u"ABC" : u"###");
  EXPECT_EQ(entries[1].text[0], kUntouched);
}

INSTANTIATE_TEST_SUITE_P(FailureTable, InventoryQueryStage, testing::ValuesIn(kStageCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Values -----------------------------------------------------------------------------

struct ValueCase {
  const char* name;
  FakeValue value;
  std::u16string entry;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const ValueCase& c, std::ostream* out) {
  *out << c.name;
}

std::u16string repeated(std::size_t count, char16_t unit) {
  return std::u16string(count, unit);
}

// 130 units with three spaces among the first 127.
const std::u16string kSpacedLong = repeated(10, u'a') + u" " + repeated(10, u'b') + u" " +
                                   repeated(10, u'c') + u" " + repeated(97, u'd');

const ValueCase kValueCases[] = {
    {"spaces_removed_in_place", u"AB CD  EF ", u"ABCDEF"},
    {"only_spaces", u"    ", u""},
    {"other_blanks_stay", u"\tA\u00A0B\n", u"\tA\u00A0B\n"},
    {"long_text_cut_to_127", repeated(200, u'x'), repeated(127, u'x')},
    {"exactly_127", repeated(127, u'y'), repeated(127, u'y')},
    {"cut_before_spaces_go", kSpacedLong,
     repeated(10, u'a') + repeated(10, u'b') + repeated(10, u'c') + repeated(94, u'd')},
    {"embedded_nul_ends_it", std::u16string(u"A B\0C D", 7), u"AB"},
    {"null_value", nullptr, u""},
    {"number_value", LONG{42}, u""},
};

class InventoryQueryValue : public InventoryQueryTest,
                            public testing::WithParamInterface<ValueCase> {};

TEST_P(InventoryQueryValue, IsStoredWithoutSpacesAndCounted) {
  Script script;
  script.values = {GetParam().value};
  std::vector<InventoryEntry> entries = untouchedEntries(2);
  run(script, entries, 2);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, "");
  EXPECT_EQ(std::u16string(entries[0].text), GetParam().entry);
  EXPECT_EQ(entries[1].text[0], kUntouched);
  expectEverythingReleased();
}

INSTANTIATE_TEST_SUITE_P(Values, InventoryQueryValue, testing::ValuesIn(kValueCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Counts -----------------------------------------------------------------------------

Script delivering(std::size_t count) {
  Script script;
  for (std::size_t i = 0; i < count; ++i) script.values.push_back(valueNumber(i));
  return script;
}

// The query reads up to the smaller of the capacity and 256 objects, and asks for no more.
TEST_F(InventoryQueryTest, StopsAtItsLimitWithoutAskingForMore) {
  struct Case {
    const char* name;
    std::size_t delivered;
    int capacity;
    int limit;
  };
  for (const Case& c : {Case{"the capacity", 12, 10, 10}, Case{"256 objects", 300, 1000, 256}}) {
    SCOPED_TRACE(c.name);
    std::vector<InventoryEntry> entries =
        untouchedEntries(static_cast<std::size_t>(c.capacity) + 2);
    run(delivering(c.delivered), entries, c.capacity);
    EXPECT_EQ(code, c.limit);
    EXPECT_EQ(output, "");
    const auto limit = static_cast<std::size_t>(c.limit);
    EXPECT_EQ(fake_com::countEvents("Next"), limit);
    for (std::size_t i = 0; i < limit; ++i) {
      EXPECT_EQ(std::u16string(entries[i].text), valueNumber(i));
    }
    EXPECT_EQ(entries[limit].text[0], kUntouched);
    EXPECT_EQ(entries[limit + 1].text[0], kUntouched);
    expectEverythingReleased();
  }
}

TEST_F(InventoryQueryTest, NoObjectWritesNoEntry) {
  std::vector<InventoryEntry> entries = untouchedEntries(10);
  run(Script{}, entries, 10);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(fake_com::countEvents("Next"), 1u);
  EXPECT_EQ(entries[0].text[0], kUntouched);
  expectEverythingReleased();
}

TEST_F(InventoryQueryTest, NextFailingAfterTwoObjectsKeepsTheirEntries) {
  Script script = delivering(5);
  script.nextFailsAfter = 2;
  std::vector<InventoryEntry> entries = untouchedEntries(10);
  run(script, entries, 10);
  EXPECT_EQ(code, -3);
  EXPECT_EQ(output, "");
  EXPECT_EQ(std::u16string(entries[0].text), valueNumber(0));
  EXPECT_EQ(std::u16string(entries[1].text), valueNumber(1));
  EXPECT_EQ(entries[2].text[0], kUntouched);
  EXPECT_EQ(fake_com::events(),
            eventsAfter(4, {kUuidQuery, "Next(-1,1)", "Get(object 0,UUID)", "Release(object 0)",
                            "Next(-1,1)", "Get(object 1,UUID)", "Release(object 1)", "Next(-1,1)",
                            "Release(enumerator)", "Release(services)", "Release(locator)",
                            "CoUninitialize"}));
  expectEverythingReleased();
}

// ---- Texts of the query that cannot be made ---------------------------------------------

TEST_F(InventoryQueryTest, QueryTextsThatCannotBeMadeFailTheQuery) {
  // The language is the first BSTR made after the blanket, the statement the second.
  for (const int ordinal : {1, 2}) {
    resetNothrowArrayAllocations();
    Script script = delivering(1);
    script.afterSetProxyBlanket = [ordinal] { failNothrowArrayAllocation(ordinal); };
    std::vector<InventoryEntry> entries = untouchedEntries(1);
    run(script, entries, 1);
    EXPECT_EQ(code, -3) << "allocation " << ordinal;
    EXPECT_EQ(output, "") << "allocation " << ordinal;
    EXPECT_EQ(fake_com::events(),
              eventsAfter(4, {"Release(services)", "Release(locator)", "CoUninitialize"}))
        << "allocation " << ordinal;
    EXPECT_EQ(entries[0].text[0], kUntouched);
    expectEverythingReleased();
  }
}

}  // namespace
