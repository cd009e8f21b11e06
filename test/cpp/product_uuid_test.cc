// Where Win32_ComputerSystemProduct.UUID comes from on Linux: the choice among the SMBIOS product
// UUID and the two machine ids, and the reading of the real files in a mount namespace.
//
// The UUID is digested into an identifier that servers store, so its form (upper case,
// 8-4-4-4-12) and the order of the sources must not drift.
#include "linux/product_uuid.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

// ---- The choice --------------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  ProductUuidSources sources;
  std::optional<std::string> expected;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kMachineId = "00112233445566778899aabbccddeeff\n";
const std::string kMachineUuid = "00112233-4455-6677-8899-AABBCCDDEEFF";
const std::string kDbusId = "ffeeddccbbaa99887766554433221100\n";
const std::string kDbusUuid = "FFEEDDCC-BBAA-9988-7766-554433221100";

const ChoiceCase kChoiceCases[] = {
    {"dmi_in_upper_case_without_line_end",
     {"4c4c4544-0042-3510-8052-b4c04f384d32\n", kMachineId, kDbusId},
     "4C4C4544-0042-3510-8052-B4C04F384D32"},
    {"dmi_without_any_line_end",
     {"4C4C4544-0042-3510-8052-B4C04F384D32", {}, {}},
     "4C4C4544-0042-3510-8052-B4C04F384D32"},
    {"dmi_all_zero_is_a_placeholder",
     {"00000000-0000-0000-0000-000000000000\n", kMachineId, {}},
     kMachineUuid},
    {"dmi_all_f_is_a_placeholder",
     {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n", kMachineId, {}},
     kMachineUuid},
    {"dmi_all_lower_f_is_a_placeholder",
     {"ffffffff-ffff-ffff-ffff-ffffffffffff\n", kMachineId, {}},
     kMachineUuid},
    {"dmi_not_a_uuid", {"Not Settable\n", kMachineId, {}}, kMachineUuid},
    {"dmi_without_hyphens", {"4c4c4544004235108052b4c04f384d32\n", kMachineId, {}}, kMachineUuid},
    {"dmi_empty", {"", kMachineId, {}}, kMachineUuid},
    {"dmi_unreadable", {{}, kMachineId, kDbusId}, kMachineUuid},
    {"machine_id_without_line_end", {{}, "00112233445566778899AABBCCDDEEFF", {}}, kMachineUuid},
    {"etc_before_dbus", {{}, kMachineId, kDbusId}, kMachineUuid},
    {"no_etc_then_dbus", {{}, {}, kDbusId}, kDbusUuid},
    {"etc_uninitialized_then_dbus", {{}, "uninitialized\n", kDbusId}, kDbusUuid},
    {"etc_31_digits_then_dbus", {{}, "00112233445566778899aabbccddeef\n", kDbusId}, kDbusUuid},
    {"etc_33_digits_then_dbus", {{}, "00112233445566778899aabbccddeeff0\n", kDbusId}, kDbusUuid},
    {"etc_not_hex_then_dbus", {{}, "00112233445566778899aabbccddeefg\n", kDbusId}, kDbusUuid},
    {"etc_with_trailing_space_then_dbus",
     {{}, "00112233445566778899aabbccddeeff \n", kDbusId},
     kDbusUuid},
    {"etc_empty_then_dbus", {{}, "", kDbusId}, kDbusUuid},
    {"nothing", {{}, {}, {}}, std::nullopt},
    {"nothing_usable", {"00000000-0000-0000-0000-000000000000\n", "", "\n"}, std::nullopt},
};

class ProductUuidChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ProductUuidChoice, TakesTheFirstUsableSource) {
  EXPECT_EQ(chooseProductUuid(GetParam().sources), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, ProductUuidChoice, testing::ValuesIn(kChoiceCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- The real files ----------------------------------------------------------------------

// Run with this variable set, the binary prints what readProductUuid finds and exits before
// any test runs: the parent starts it inside a mount namespace that holds the fixture files.
constexpr const char* kChildVariable = "QUON_PRODUCT_UUID_CHILD";

[[maybe_unused]] const bool childReported = [] {
  if (!std::getenv(kChildVariable)) return false;
  const std::optional<std::string> uuid = readProductUuid();
  std::printf("%s\n", uuid ? uuid->c_str() : "none");
  std::fflush(stdout);
  _exit(0);
}();

std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs `command` through the shell and returns its standard output, or nullopt unless it exits 0.
std::optional<std::string> runCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[256];
  while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, count);
  }
  return pclose(pipe) == 0 ? std::optional<std::string>(output) : std::nullopt;
}

// One fixture world: the files' contents (nullopt: no such file) and what the reader must give.
struct WorldCase {
  const char* name;
  std::optional<std::string> dmi;
  bool dmiUnreadable;
  std::string etcMachineId;  // always present; empty means unusable
  std::string dbusMachineId;
  std::string expected;  // "none" for no value
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const WorldCase& c, std::ostream* out) {
  *out << c.name;
}

const WorldCase kWorldCases[] = {
    {"dmi_wins", "4c4c4544-0042-3510-8052-b4c04f384d32\n", false, kMachineId, kDbusId,
     "4C4C4544-0042-3510-8052-B4C04F384D32"},
    {"no_dmi_file", std::nullopt, false, kMachineId, kDbusId, kMachineUuid},
    {"dmi_root_only", "4c4c4544-0042-3510-8052-b4c04f384d32\n", true, kMachineId, kDbusId,
     kMachineUuid},
    {"dmi_placeholder_and_dbus", "00000000-0000-0000-0000-000000000000\n", false, "", kDbusId,
     kDbusUuid},
    {"nothing", std::nullopt, false, "", "", "none"},
};

class ProductUuidFiles : public testing::TestWithParam<WorldCase> {
 protected:
  void SetUp() override {
    if (!runCommand("unshare -rm true 2>/dev/null")) {
      GTEST_SKIP() << "unshare -rm is not available here: no mount namespace for fixture files";
    }
    if (access("/var/lib/dbus", F_OK) != 0) {
      GTEST_SKIP() << "/var/lib/dbus does not exist here: the D-Bus machine id cannot be placed";
    }
    if (GetParam().dmiUnreadable && !runCommand("command -v setpriv >/dev/null")) {
      GTEST_SKIP() << "setpriv is not available: a root-only file cannot be made unreadable";
    }
    char pattern[] = "/tmp/quon-product-uuid-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
  }
  void TearDown() override {
    if (!directory.empty()) runCommand("rm -rf " + quote(directory));
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = directory + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return quote(path);
  }

  std::string directory;
};

TEST_P(ProductUuidFiles, ReadsTheFixtureFiles) {
  const WorldCase& world = GetParam();
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);

  std::string steps = "set -e; mount -t tmpfs none /sys/class; ";
  if (world.dmi) {
    steps += "mkdir -p /sys/class/dmi/id; cp " + writeFile("product_uuid", *world.dmi) +
             " /sys/class/dmi/id/product_uuid; ";
    if (world.dmiUnreadable) steps += "chmod 000 /sys/class/dmi/id/product_uuid; ";
  }
  steps += "mount --bind " + writeFile("machine-id", world.etcMachineId) + " /etc/machine-id; ";
  steps += "mount -t tmpfs none /var/lib/dbus; cp " + writeFile("dbus", world.dbusMachineId) +
           " /var/lib/dbus/machine-id; ";
  steps += "export " + std::string(kChildVariable) + "=1; exec ";
  // Root of the namespace reads any file; without its capabilities it meets the file's mode.
  if (world.dmiUnreadable) {
    steps += "setpriv --securebits +noroot,+noroot_locked --bounding-set -all --inh-caps -all ";
  }
  steps += quote(self);

  const std::optional<std::string> output = runCommand("unshare -rm sh -c " + quote(steps));
  ASSERT_TRUE(output.has_value()) << "the fixture world could not be set up";
  EXPECT_EQ(*output, world.expected + "\n");
}

INSTANTIATE_TEST_SUITE_P(MountNamespace, ProductUuidFiles, testing::ValuesIn(kWorldCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
