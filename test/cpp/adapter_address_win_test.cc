// The Windows procedure's readFirstAdapterAddress (win/adapter_address_win.cc), the adapter
// identifier over it and the description of its choice, on a scripted GetAdaptersAddresses.
//
// A real IP Helper answers at once and in one way; the script gives the answers that decide the
// enumeration (overflow, overflow again as the list grows, success then failure, errors) and odd
// address lengths, and the allocation hook fails the enumeration blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_hook.h"
#include "device_identifiers.h"
#include "fake_adapters.h"
#include "hardware_values.h"
#include "source_description.h"

namespace {

using Address = std::vector<BYTE>;

// The address readFirstAdapterAddress gives, or none when it returns false.
Address readFirst() {
  // A false return becomes an empty vector, so a case states its expected result as a single
  // value. Both outcomes of the call then go through the same EXPECT_EQ.
  AdapterAddress address;
  if (!readFirstAdapterAddress(&address)) return {};
  return Address(address.begin(), address.end());
}

// Serves in two roles: as a scripted adapter whose address has length zero, and as the expected
// result when no address is taken.
const Address kNoAddress;
const Address kFirstAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Address kSecondAddress = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
// Six bytes long, so it compares unequal to kNoAddress even though every byte is zero.
const Address kZeroAddress = {0, 0, 0, 0, 0, 0};
const Address kEightByteAddress = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// The script is shared state outside the fixture, so it is emptied before and after each test.
// Answers left over by one test then cannot feed the next.
class FirstAdapterAddressTest : public testing::Test {
 protected:
  void SetUp() override { scriptAdapterAnswers({}); }
  void TearDown() override { scriptAdapterAnswers({}); }

  // As a member it is constructed before SetUp runs and destroyed after TearDown, so it spans the
  // whole test.
  NothrowAllocationScope allocationScope;
};

struct ChoiceCase {
  const char* name;
  // One entry per adapter, in list order. The length of the inner vector is the address length
  // under test, and an empty one is an adapter without address.
  std::vector<Address> adapters;
  Address address;  // empty: none
};

TEST_F(FirstAdapterAddressTest, TakesTheFirstSixByteAddressInListOrder) {
  const ChoiceCase cases[] = {
      {"an 8-byte address ahead of a 6-byte one",
       {kEightByteAddress, kFirstAddress},
       kFirstAddress},
      {"every length but 6 passed over",
       {kNoAddress, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6, 7}, kEightByteAddress, kSecondAddress},
       kSecondAddress},
      {"the first of several 6-byte addresses", {kSecondAddress, kFirstAddress}, kSecondAddress},
      {"an all-zero address taken like any other",
       {kNoAddress, kZeroAddress, kFirstAddress},
       kZeroAddress},
      {"every byte value's digits, read in order",
       {{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54}, {0x32, 0x10, 0, 0, 0, 0}},
       {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54}},
      {"no 6-byte address", {kNoAddress, kEightByteAddress}, kNoAddress},
      {"only an adapter without address", {kNoAddress}, kNoAddress},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    scriptAdapterAnswers({overflowNeeding(4096), listingAdapters(c.adapters)});
    EXPECT_EQ(readFirst(), c.address);
  }
}

struct DescribedCase {
  const char* name;
  std::vector<Address> adapters;
  std::vector<std::u16string> names;
  std::string described;  // the description's "adapter"
};

// The adapter whose address is digested, by its friendly name; the list tells nothing more than
// that the address is the one in use.
TEST_F(FirstAdapterAddressTest, DescribesTheChosenAdapterByItsFriendlyName) {
  const auto named = [](const std::string& interface) {
    return R"({"interface":)" + interface +
           R"(,"address":"current","bus":null,"parent":null,"hardware":null})";
  };
  const DescribedCase cases[] = {
      {"the adapter chosen, not the first listed",
       {kEightByteAddress, kFirstAddress},
       {u"Cellular", u"Ethernet"},
       named(R"("Ethernet")")},
      {"beyond ASCII, escaped",
       {kFirstAddress},
       {u"R\u00e9seau \U0001F310"},
       named(R"("R\u00e9seau \ud83c\udf10")")},
      {"a lone surrogate",
       {kFirstAddress},
       {std::u16string(u"A") + char16_t(0xD800) + u"B"},
       named(R"("A\ufffdB")")},
      {"a name made from the address, masked",
       {kFirstAddress},
       {u"Ethernet 001122334455"},
       named(R"("Ethernet <address>")")},
      {"no name", {kFirstAddress}, {}, named("null")},
      {"no adapter with six bytes", {kEightByteAddress}, {u"Cellular"}, "null"},
  };
  for (const DescribedCase& c : cases) {
    SCOPED_TRACE(c.name);
    scriptAdapterAnswers({overflowNeeding(4096), listingAdapters(c.adapters, c.names)});
    AdapterChoice choice;
    const bool found = readFirstAdapter(&choice);
    const std::string json = describeChoices(found ? &choice : nullptr, ProductUuidQuery{});
    EXPECT_EQ(json.substr(0, json.find(R"(,"uuid":)")), R"({"adapter":)" + c.described);
  }
}

struct EnumerationCase {
  const char* name;
  std::vector<FakeAdapterAnswer> answers;
  int failingAllocation;  // which nothrow array allocation fails (1: the first); 0: none
  Address address;        // empty: none
};

// An error answer that also changes *size. With 300 written, the second call sees 300 on entry
// while it still gets the first block of 368 bytes.
FakeAdapterAnswer failingAndWritingSize(ULONG code, ULONG size) {
  FakeAdapterAnswer answer = failingWith(code);
  answer.sizeWritten = size;
  return answer;
}

// The initial call, the one that decides, and up to three more while the list keeps growing.
constexpr std::size_t kMostCalls = 5;

// The result, and the contract of every call with IP Helper: the documented arguments, a block
// that holds at least the *size it is given, after an overflow at least the size reported, and
// every block given back.
TEST_F(FirstAdapterAddressTest, EnumeratesWithTwoCallsAndABoundedRetryWhenTheListGrows) {
  const EnumerationCase cases[] = {
      {"overflow, then success in a block of the size reported",
       {overflowNeeding(800), listingAdapters({kFirstAddress})},
       0,
       kFirstAddress},
      {"success at once: the second call is still made, in the same block, and decides",
       {listingAdapters({kSecondAddress}), listingAdapters({kFirstAddress})},
       0,
       kFirstAddress},
      {"success, then failure",
       {listingAdapters({kFirstAddress}), failingWith(ERROR_GEN_FAILURE)},
       0,
       kNoAddress},
      {"overflow twice (the list grew between the calls): once more in a block of the new size",
       {overflowNeeding(800), overflowNeeding(1200), listingAdapters({kFirstAddress})},
       0,
       kFirstAddress},
      {"success, then overflow: the list grew after a first call that fitted",
       {listingAdapters({kSecondAddress}), overflowNeeding(800), listingAdapters({kFirstAddress})},
       0,
       kFirstAddress},
      {"growing at every call until the last retry",
       {overflowNeeding(800), overflowNeeding(1000), overflowNeeding(1200), overflowNeeding(1400),
        listingAdapters({kFirstAddress})},
       0,
       kFirstAddress},
      {"growing at every call: three retries, then it gives up",
       {overflowNeeding(800), overflowNeeding(1000), overflowNeeding(1200), overflowNeeding(1400),
        overflowNeeding(1600), listingAdapters({kFirstAddress})},
       0,
       kNoAddress},
      {"a retry's block cannot be allocated: no further call",
       {overflowNeeding(800), overflowNeeding(1000), listingAdapters({kFirstAddress})},
       3,
       kNoAddress},
      {"a retry that fails otherwise ends the enumeration",
       {overflowNeeding(800), overflowNeeding(1000), failingWith(ERROR_GEN_FAILURE),
        listingAdapters({kFirstAddress})},
       0,
       kNoAddress},
      {"overflow, then another error",
       {overflowNeeding(800), failingWith(ERROR_NO_DATA)},
       0,
       kNoAddress},
      {"another error first: the second call decides, with the first block",
       {failingWith(ERROR_INVALID_PARAMETER), listingAdapters({kFirstAddress})},
       0,
       kFirstAddress},
      {"another error that rewrote the size: the second call gets the size as left",
       {failingAndWritingSize(ERROR_GEN_FAILURE, 300), listingAdapters({kFirstAddress})},
       0,
       kFirstAddress},
      {"the first block cannot be allocated: no call",
       {listingAdapters({kFirstAddress}), listingAdapters({kFirstAddress})},
       1,
       kNoAddress},
      {"the second block cannot be allocated: no second call",
       {overflowNeeding(800), listingAdapters({kFirstAddress})},
       2,
       kNoAddress},
  };
  for (const EnumerationCase& c : cases) {
    SCOPED_TRACE(c.name);
    scriptAdapterAnswers(c.answers);
    resetNothrowArrayAllocations();
    failNothrowArrayAllocation(c.failingAllocation);

    EXPECT_EQ(readFirst(), c.address);

    const std::vector<NothrowArrayAllocation> allocations = nothrowArrayAllocations();
    for (const NothrowArrayAllocation& allocation : allocations) {
      if (allocation.block) {
        EXPECT_TRUE(allocation.released) << allocation.size << "-byte block";
      }
    }
    const std::vector<FakeAdapterCall>& calls = adapterCalls();
    EXPECT_LE(calls.size(), kMostCalls);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      EXPECT_EQ(calls[i].family, static_cast<ULONG>(AF_UNSPEC));
      EXPECT_EQ(calls[i].flags, 0u);
      EXPECT_EQ(calls[i].reserved, nullptr);
      EXPECT_GE(calls[i].blockSize, calls[i].sizeOnEntry) << "a size larger than the block";
      const FakeAdapterAnswer& before = c.answers[i == 0 ? 0 : i - 1];
      if (i > 0 && before.result == ERROR_BUFFER_OVERFLOW) {
        EXPECT_GE(calls[i].sizeOnEntry, *before.sizeWritten) << "less than the size reported";
      }
    }
  }
}

// Expected results one level up, from computeAdapterIdentifier: the text it prints and the string
// it returns. Both are empty when no address is taken.
struct LineCase {
  const char* name;
  std::vector<FakeAdapterAnswer> answers;
  int failingAllocation;
  std::string salt;
  std::string output;
  std::string identifier;
};

TEST_F(FirstAdapterAddressTest, WritesTheAddressLineOnlyWhenAnAdapterIsTaken) {
  // The grown list expects the same identifier as the first case, since only the address and salt
  // count, not the number of calls. The salted case prints the same line as the first but returns
  // another identifier, so the salt enters the identifier and not the output. The cases without an
  // address carry a salt, which shows that a salt alone yields no identifier.
  const LineCase cases[] = {
      {"00-11-22-33-44-55, no salt",
       {overflowNeeding(800), listingAdapters({kEightByteAddress, kFirstAddress})},
       0,
       "",
       "00-11-22-33-44-55\n",
       "88440ff9dd5d5c6819d6d4652279a1bc"},
      {"upper-case digits",
       {overflowNeeding(800), listingAdapters({kSecondAddress})},
       0,
       "",
       "0A-1B-2C-3D-4E-5F\n",
       "260e500dcdf99e6ddd6509c116039283"},
      {"a salt beyond ASCII follows the address",
       {overflowNeeding(800), listingAdapters({kFirstAddress})},
       0,
       "s\xC3\xA4lt",
       "00-11-22-33-44-55\n",
       "5edc3d28408624af4a655de9f3f8ceae"},
      {"an all-zero address",
       {overflowNeeding(800), listingAdapters({kZeroAddress})},
       0,
       "",
       "00-00-00-00-00-00\n",
       "40c71b724437d19b6b29beea445143c4"},
      {"no 6-byte address",
       {overflowNeeding(800), listingAdapters({kEightByteAddress})},
       0,
       "abc",
       "",
       ""},
      {"the list grew between the calls",
       {overflowNeeding(800), overflowNeeding(900), listingAdapters({kFirstAddress})},
       0,
       "",
       "00-11-22-33-44-55\n",
       "88440ff9dd5d5c6819d6d4652279a1bc"},
      {"the second call fails",
       {overflowNeeding(800), failingWith(ERROR_GEN_FAILURE)},
       0,
       "abc",
       "",
       ""},
      {"no block", {listingAdapters({kFirstAddress})}, 1, "abc", "", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    scriptAdapterAnswers(c.answers);
    resetNothrowArrayAllocations();
    failNothrowArrayAllocation(c.failingAllocation);

    testing::internal::CaptureStdout();
    // Called between the start of the capture and its end, and kept in a variable, because
    // GetCapturedStdout stops capturing and returns only what was printed until then.
    const std::string identifier = computeAdapterIdentifier(c.salt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(identifier, c.identifier);
  }
}

}  // namespace
