// What the module relies on from the platform, asked of the real thing: Windows' own libraries
// (under Wine on this machine), or on Linux the module's layer that stands in for them.
//
// Each case is a contract that device_identifiers.cc and inventory_query.cc build on: the
// two-call adapter enumeration, the full WMI path of the UUID row, the two-call code-page
// conversion and, on Windows, the answers of the delay-load hook.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "device_identifiers.h"
#include "inventory_query.h"
#include "platform.h"

#ifdef _WIN32
#include "win/delay_load_hook.h"
#endif

namespace {

TEST(AdapterEnumeration, OverflowReportsTheSizeThatTheSecondCallAccepts) {
  ULONG size = kFirstAdapterBlockSize;
  auto first = std::make_unique<std::uint8_t[]>(size);
  const ULONG firstResult = GetAdaptersAddresses(
      AF_UNSPEC, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(first.get()), &size);
#ifdef _WIN32
  // Every Windows record (loopback included) with its names and addresses exceeds 368 bytes.
  ASSERT_EQ(firstResult, ERROR_BUFFER_OVERFLOW);
#else
  ASSERT_TRUE(firstResult == ERROR_SUCCESS || firstResult == ERROR_BUFFER_OVERFLOW) << firstResult;
#endif
  if (firstResult == ERROR_BUFFER_OVERFLOW) {
    EXPECT_GT(size, kFirstAdapterBlockSize);
  }

  auto second = std::make_unique<std::uint8_t[]>(size);
  auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(second.get());
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size), ERROR_SUCCESS);
  for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter; adapter = adapter->Next) {
    const auto* record = reinterpret_cast<const std::uint8_t*>(adapter);
    EXPECT_GE(record, second.get());
    EXPECT_LT(record, second.get() + size);
    EXPECT_LE(adapter->PhysicalAddressLength, static_cast<DWORD>(MAX_ADAPTER_ADDRESS_LENGTH));
  }
}

TEST(InventoryQuery, UuidRowRunsTheWholeComPath) {
  InventoryEntry entries[10];
  testing::internal::CaptureStdout();
  const int count = queryInventory(kProductUuidRow, entries, 10);
  const std::string lines = testing::internal::GetCapturedStdout();

  EXPECT_EQ(lines, "s6\n");
  ASSERT_GE(count, 0);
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

TEST(CodePageConversion, AnsiTextOfAsciiIsTheSameBytes) {
  struct Case {
    const WideChar* wide;
    const char* narrow;
  };
  const Case cases[] = {
      {OLESTR("00112233-4455-6677-8899-AABBCCDDEEFF"), "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {OLESTR("11111"), "11111"},
      {OLESTR(""), ""},
  };
  for (const Case& c : cases) {
    const int expected = static_cast<int>(std::strlen(c.narrow)) + 1;  // with the terminator
    const int size = WideCharToMultiByte(CP_ACP, 0, c.wide, -1, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(size, expected) << c.narrow;
    std::string out(static_cast<std::size_t>(size) + 1, '#');
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.wide, -1, &out[0], size, nullptr, nullptr), size)
        << c.narrow;
    EXPECT_EQ(out, std::string(c.narrow) + '\0' + '#') << c.narrow;
  }
}

#ifdef _WIN32
TEST(DelayLoadHook, BindsOnlyHostLibraryNamesBeforeTheyAreLoaded) {
  const FARPROC thisExecutable = reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
  struct Case {
    unsigned notification;
    const char* library;
    bool bindsToExecutable;
  };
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
    EXPECT_EQ(delayLoadHook(c.notification, &info), c.bindsToExecutable ? thisExecutable : nullptr)
        << "notification " << c.notification << ", library " << (c.library ? c.library : "null");
  }
  EXPECT_EQ(delayLoadHook(dliNotePreLoadLibrary, nullptr), nullptr);
}

TEST(DelayLoadHook, IsTheLoadersNotificationHook) {
  EXPECT_EQ(__pfnDliNotifyHook2, &delayLoadHook);
}
#endif

}  // namespace
