// The Windows procedure against Windows' own libraries (under Wine on this machine): what it
// gives the identifiers, and the contracts of IP Helper, WMI, the wide stream and the delay-load
// hook that it builds on.
//
// test/win/windows_build.test.js runs this program in a world of chosen adapters and machine id and
// names what the procedure must find there in QUON_TEST_ADAPTER_ADDRESS and QUON_TEST_PRODUCT_UUID.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "hardware_values.h"
#include "standard_output.h"
#include "unavailable.h"
#include "win/delay_load_hook.h"
#include "win/inventory_query.h"
#include "win/windows_api.h"

namespace {

// What the world of test/win/windows_build.test.js holds, or null outside it.
const char* worldFact(const char* name) {
  return std::getenv(name);
}

// The hyphenated upper-case form has to match the text in QUON_TEST_ADAPTER_ADDRESS exactly, since
// the two are compared as strings.
std::string addressText(const AdapterAddress& address) {
  // Six pairs of digits, five hyphens and the terminator: 12 + 5 + 1 = 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return text;
}

TEST(AdapterEnumeration, OverflowReportsTheSizeThatTheSecondCallAccepts) {
  // The procedure's first block: every Windows record (loopback included) with its names and
  // addresses exceeds it, so the first call measures the list.
  constexpr ULONG kFirstBlockSize = 368;
  // The call reads the block's size from here and writes the size it needs back, so the constant
  // stays apart for the comparison after it.
  ULONG size = kFirstBlockSize;
  auto first = std::make_unique<std::uint8_t[]>(size);
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                 reinterpret_cast<PIP_ADAPTER_ADDRESSES>(first.get()), &size),
            ERROR_BUFFER_OVERFLOW);
  EXPECT_GT(size, kFirstBlockSize);

  auto second = std::make_unique<std::uint8_t[]>(size);
  auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(second.get());
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size), ERROR_SUCCESS);
  // The records link to each other inside the one block, so `second` has to outlive the walk. Each
  // record must start within the size reported by the first call.
  for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter; adapter = adapter->Next) {
    const auto* record = reinterpret_cast<const std::uint8_t*>(adapter);
    EXPECT_GE(record, second.get());
    EXPECT_LT(record, second.get() + size);
    EXPECT_LE(adapter->PhysicalAddressLength, static_cast<DWORD>(MAX_ADAPTER_ADDRESS_LENGTH));
  }
}

TEST(FirstAdapterAddress, IsTheFirstSixByteAddressOfTheWorld) {
  const char* expected = worldFact("QUON_TEST_ADAPTER_ADDRESS");
  if (!expected) QUON_UNAVAILABLE_HERE("not run in a world of test/win/windows_build.test.js");
  AdapterAddress address;
  ASSERT_TRUE(readFirstAdapterAddress(&address));
  EXPECT_EQ(addressText(address), expected);
}

TEST(ProductUuid, IsTheWorldsUuidInTheBytesThatAreDigested) {
  const char* expected = worldFact("QUON_TEST_PRODUCT_UUID");
  if (!expected) QUON_UNAVAILABLE_HERE("not run in a world of test/win/windows_build.test.js");
  testing::internal::CaptureStdout();
  const ProductUuidQuery query = queryProductUuid();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(query.outcome, ProductUuidQuery::Outcome::answered);
  EXPECT_EQ(query.values, 1);
  EXPECT_EQ(query.uuid, expected);
}

TEST(InventoryQuery, UuidRowRunsTheWholeComPath) {
  InventoryEntry entries[10];
  testing::internal::CaptureStdout();
  const int count = queryInventory(kProductUuidRow, entries, 10);
  const std::string lines = testing::internal::GetCapturedStdout();

  EXPECT_EQ(lines, "");  // the marker of a query that ran is its caller's
  ASSERT_GE(count, 1);
  ASSERT_LE(count, 10);
  for (int i = 0; i < count; ++i) {
    const WideChar* text = entries[i].text;
    int length = 0;
    while (length < kInventoryEntryUnits && text[length] != 0) {
      EXPECT_NE(text[length], WideChar(' ')) << "entry " << i;
      ++length;
    }
    EXPECT_LT(length, kInventoryEntryUnits) << "entry " << i << " is not terminated";
  }
}

TEST(UuidLine, LeavesThroughTheWideStreamInTheSameBytes) {
  const std::string longest(255, 'F');  // what the line's wide buffer holds
  const struct {
    const char* name;
    std::string uuid;
    std::string output;
  } cases[] = {
      {"a UUID", "00112233-4455-6677-8899-AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEFF\n"},
      {"the fallback", "11111", "11111\n"},
      {"no UUID: a line end only", "", "\n"},
      {"the longest text that fits", longest, longest + "\n"},
      {"a longer text loses its own line only", longest + "F", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    writeUuidLine(c.uuid);
    // A narrow print after the wide line shows that the stream still takes text, even after a line
    // was dropped: for 256 characters the capture is "next\n" alone.
    std::printf("next\n");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output + "next\n");
  }
}

TEST(DelayLoadHook, BindsOnlyHostLibraryNamesBeforeTheyAreLoaded) {
  // The hook's return type is FARPROC for every notification; for dliNotePreLoadLibrary the
  // delay-load helper takes the value as a module handle, hence the cast.
  const FARPROC thisExecutable = reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
  struct Case {
    unsigned notification;
    const char* library;
    bool bindsToExecutable;
  };
  // A name must match as a whole, whatever its case: "NODE.EXE" binds, while "node.ex" and
  // "xnode.exe" do not. The later rows keep a matching name and vary the notification, so the name
  // alone must not bind.
  const Case cases[] = {
      {dliNotePreLoadLibrary, "node.exe", true},
      {dliNotePreLoadLibrary, "NODE.EXE", true},
      {dliNotePreLoadLibrary, "iojs.exe", true},
      {dliNotePreLoadLibrary, "Iojs.Exe", true},
      {dliNotePreLoadLibrary, "kernel32.dll", false},
      {dliNotePreLoadLibrary, "node.ex", false},
      {dliNotePreLoadLibrary, "node.exe.dll", false},
      {dliNotePreLoadLibrary, "xnode.exe", false},
      {dliNotePreLoadLibrary, "", false},
      {dliNotePreLoadLibrary, nullptr, false},
      {dliStartProcessing, "node.exe", false},
      {dliNotePreGetProcAddress, "node.exe", false},
      {dliFailLoadLib, "node.exe", false},
      {dliFailGetProc, "node.exe", false},
      {dliNoteEndProcessing, "node.exe", false},
      {dliNoteEndProcessing + 1, "node.exe", false},
  };
  for (const Case& c : cases) {
    DelayLoadInfo info = {};
    info.cb = sizeof info;
    info.szDll = c.library;
    // A null result leaves the helper to load the library in its usual way.
    EXPECT_EQ(delayLoadHook(c.notification, &info), c.bindsToExecutable ? thisExecutable : nullptr)
        << "notification " << c.notification << ", library " << (c.library ? c.library : "null");
  }
  // The table always passes a filled record, so the null record needs its own call.
  EXPECT_EQ(delayLoadHook(dliNotePreLoadLibrary, nullptr), nullptr);
}

TEST(DelayLoadHook, IsTheLoadersNotificationHook) {
  // The delay-load helper calls its hook through this pointer. The test above calls the function
  // directly and would pass even if the pointer were unset.
  EXPECT_EQ(__pfnDliNotifyHook2, &delayLoadHook);
}

}  // namespace
