// Loading a library built with the module's Windows loader files, in a host that is not called
// node.exe: registration must happen inside LoadLibrary, through the library's registration cell
// (its only export, or ordinal 1 beside the host's initializer), and the host function must bind
// to this executable.
//
// This executable plays the host: it exports node_module_register and records each record it is
// handed.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_record.h"

namespace {

std::vector<const ProbeRecord*> registeredRecords;

}  // namespace

extern "C" __declspec(dllexport) void node_module_register(void* record) {
  registeredRecords.push_back(static_cast<const ProbeRecord*>(record));
}

namespace {

const char kCellName[] = "_register_quon_drive_extension_";

std::wstring besideThisExecutable(const wchar_t* fileName) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder.erase(folder.find_last_of(L"\\/") + 1);
  return folder + fileName;
}

const IMAGE_NT_HEADERS* ntHeaders(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

bool isInsideImage(HMODULE module, const void* address) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* byte = static_cast<const BYTE*>(address);
  return byte >= base && byte < base + ntHeaders(module)->OptionalHeader.SizeOfImage;
}

class ModuleLoaderTest : public testing::Test {
 protected:
  // Loaded once: a second LoadLibrary of the same file would not run its initializers again.
  static void SetUpTestSuite() {
    recordsBeforeLoad = registeredRecords.size();
    probe = LoadLibraryW(besideThisExecutable(L"registration_probe.dll").c_str());
    loadError = GetLastError();
    recordsAfterLoad = registeredRecords;
  }

  static HMODULE probe;
  static DWORD loadError;
  static std::size_t recordsBeforeLoad;
  static std::vector<const ProbeRecord*> recordsAfterLoad;
};

HMODULE ModuleLoaderTest::probe = nullptr;
DWORD ModuleLoaderTest::loadError = 0;
std::size_t ModuleLoaderTest::recordsBeforeLoad = 0;
std::vector<const ProbeRecord*> ModuleLoaderTest::recordsAfterLoad;

TEST_F(ModuleLoaderTest, RegistersOnceWhileLoadingAndBindsToThisExecutable) {
  // A host import that could not be bound would have failed the load with 0xC06D007E.
  ASSERT_NE(probe, nullptr) << "LoadLibrary failed with error " << loadError;
  EXPECT_EQ(recordsBeforeLoad, 0u);
  ASSERT_EQ(recordsAfterLoad.size(), 1u);
  const ProbeRecord* record = recordsAfterLoad[0];
  EXPECT_TRUE(isInsideImage(probe, record));
  EXPECT_EQ(record->version, 69);
  EXPECT_STREQ(record->moduleName, kProbeModuleName);
}

// The names of a loaded library's exports, in ordinal order; empty when the ordinals are not
// 1, 2, ... in the order of the sorted names (the linker's default for exports without ordinals).
std::vector<std::string> exportNamesByOrdinal(HMODULE library) {
  const auto* base = reinterpret_cast<const BYTE*>(library);
  const IMAGE_DATA_DIRECTORY& entry =
      ntHeaders(library)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (entry.VirtualAddress == 0) return {};
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  if (exports->Base != 1 || exports->NumberOfFunctions != exports->NumberOfNames) return {};
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  std::vector<std::string> result;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    if (ordinals[i] != i) return {};
    const char* name = reinterpret_cast<const char*>(base + names[i]);
    if (GetProcAddress(library, name) != GetProcAddress(library, MAKEINTRESOURCEA(i + 1))) {
      return {};
    }
    result.emplace_back(name);
  }
  return result;
}

TEST_F(ModuleLoaderTest, ExportsOnlyTheRegistrationCellAsOrdinalOne) {
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(exportNamesByOrdinal(probe), std::vector<std::string>{kCellName});
}

// The host probe stands for the add-on as a whole, whose binding adds the host's well-known
// initializer: the cell must stay ordinal 1 beside it.
TEST(HostProbeExports, TheInitializerComesAfterTheRegistrationCell) {
  // Mapped without running its initializers: the cell would register with this executable.
  const HMODULE hostProbe = LoadLibraryExW(besideThisExecutable(L"host_probe.node").c_str(),
                                           nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(hostProbe, nullptr) << "LoadLibraryEx failed with error " << GetLastError();
  EXPECT_EQ(exportNamesByOrdinal(hostProbe),
            (std::vector<std::string>{kCellName, "node_register_module_v127"}));
  FreeLibrary(hostProbe);
}

TEST_F(ModuleLoaderTest, CellHoldsTheRegistrationEntry) {
  ASSERT_NE(probe, nullptr);
  using Initializer = void(__cdecl*)();
  const auto* cell = reinterpret_cast<const Initializer*>(GetProcAddress(probe, kCellName));
  ASSERT_NE(cell, nullptr);

  ASSERT_TRUE(isInsideImage(probe, reinterpret_cast<const void*>(*cell)));
  const std::size_t before = registeredRecords.size();
  (*cell)();
  ASSERT_EQ(registeredRecords.size(), before + 1);
  EXPECT_STREQ(registeredRecords.back()->moduleName, kProbeModuleName);
}

}  // namespace
