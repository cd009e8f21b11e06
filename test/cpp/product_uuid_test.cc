// Where the product UUID comes from on Linux: the choice among the SMBIOS product UUID and the
// two machine ids, and the real files read in a mount namespace, through the UUID query (its
// marker line and result code for a UUID found, none, or a failed read) and the identifier.
//
// The UUID is digested into an identifier that servers store, so its form (upper case,
// 8-4-4-4-12), the order of the sources and the query's lines must not drift.
#include "linux/product_uuid.h"

#include "device_identifiers.h"
#include "hardware_values.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "unavailable.h"

namespace {

// ---- The choice --------------------------------------------------------------------------

constexpr FileRead bytes(std::string_view content) {
  return {ReadOutcome::value, content};
}
constexpr FileRead kPassedOver{ReadOutcome::movesOn, {}};
constexpr FileRead kFailed{ReadOutcome::failed, {}};

// What the chooser must give: the UUID, "none" or "failed".
std::string describe(const ProductUuid& uuid) {
  switch (uuid.status) {
    case ProductUuid::Status::found:
      return std::string(uuid.view());
    case ProductUuid::Status::none:
      return "none";
    case ProductUuid::Status::failed:
      break;
  }
  return "failed";
}

struct ChoiceCase {
  const char* name;
  FileRead dmi;
  FileRead etcMachineId;
  FileRead dbusMachineId;
  std::string expected;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kMachineId = "00112233445566778899aabbccddeeff\n";
const std::string kMachineUuid = "00112233-4455-6677-8899-AABBCCDDEEFF";
const std::string kDbusId = "ffeeddccbbaa99887766554433221100\n";
const std::string kDbusUuid = "FFEEDDCC-BBAA-9988-7766-554433221100";
const std::string kDmi = "4c4c4544-0042-3510-8052-b4c04f384d32\n";
const std::string kDmiUuid = "4C4C4544-0042-3510-8052-B4C04F384D32";
const std::string kSharedPlaceholder = "03000200-0400-0500-0006-000700080009\n";
const std::string kZeroMachineId = std::string(32, '0') + "\n";

const ChoiceCase kChoiceCases[] = {
    // Content: which values count, and in which form.
    {"dmi_in_upper_case_without_line_end", bytes(kDmi), bytes(kMachineId), bytes(kDbusId),
     kDmiUuid},
    {"dmi_without_any_line_end", bytes("4C4C4544-0042-3510-8052-B4C04F384D32"), kPassedOver,
     kPassedOver, kDmiUuid},
    {"dmi_with_crlf", bytes("4c4c4544-0042-3510-8052-b4c04f384d32\r\n"), kPassedOver, kPassedOver,
     kDmiUuid},
    {"dmi_all_zero_is_a_placeholder", bytes("00000000-0000-0000-0000-000000000000\n"),
     bytes(kMachineId), kPassedOver, kMachineUuid},
    {"dmi_all_f_is_a_placeholder", bytes("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n"),
     bytes(kMachineId), kPassedOver, kMachineUuid},
    {"dmi_all_lower_f_is_a_placeholder", bytes("ffffffff-ffff-ffff-ffff-ffffffffffff\n"),
     bytes(kMachineId), kPassedOver, kMachineUuid},
    // A firmware vendor's default that many boards share (digits only, so it has no case).
    {"dmi_shared_placeholder", bytes(kSharedPlaceholder), bytes(kMachineId), bytes(kDbusId),
     kMachineUuid},
    {"dmi_shared_placeholder_with_crlf", bytes("03000200-0400-0500-0006-000700080009\r\n"),
     bytes(kMachineId), kPassedOver, kMachineUuid},
    {"dmi_shared_placeholder_then_dbus", bytes(kSharedPlaceholder), bytes("uninitialized\n"),
     bytes(kDbusId), kDbusUuid},
    {"dmi_shared_placeholder_alone", bytes(kSharedPlaceholder), kPassedOver, kPassedOver, "none"},
    {"dmi_shared_placeholder_of_older_firmware", bytes("00020003-0004-0005-0006-000700080009\n"),
     bytes(kMachineId), kPassedOver, kMachineUuid},
    {"dmi_one_digit_off_the_placeholder_counts", bytes("03000200-0400-0500-0006-000700080008\n"),
     bytes(kMachineId), kPassedOver, "03000200-0400-0500-0006-000700080008"},
    {"dmi_shared_placeholder_failed_etc_fails", bytes(kSharedPlaceholder), kFailed, bytes(kDbusId),
     "failed"},
    {"dmi_not_a_uuid", bytes("Not Settable\n"), bytes(kMachineId), kPassedOver, kMachineUuid},
    {"dmi_without_hyphens", bytes("4c4c4544004235108052b4c04f384d32\n"), bytes(kMachineId),
     kPassedOver, kMachineUuid},
    {"dmi_hyphen_misplaced", bytes("4c4c454-40042-3510-8052-b4c04f384d32\n"), bytes(kMachineId),
     kPassedOver, kMachineUuid},
    {"dmi_empty", bytes(""), bytes(kMachineId), kPassedOver, kMachineUuid},
    {"machine_id_without_line_end", kPassedOver, bytes("00112233445566778899AABBCCDDEEFF"),
     kPassedOver, kMachineUuid},
    {"etc_before_dbus", kPassedOver, bytes(kMachineId), bytes(kDbusId), kMachineUuid},
    {"etc_uninitialized_then_dbus", kPassedOver, bytes("uninitialized\n"), bytes(kDbusId),
     kDbusUuid},
    {"etc_31_digits_then_dbus", kPassedOver, bytes("00112233445566778899aabbccddeef\n"),
     bytes(kDbusId), kDbusUuid},
    {"etc_33_digits_then_dbus", kPassedOver, bytes("00112233445566778899aabbccddeeff0\n"),
     bytes(kDbusId), kDbusUuid},
    {"etc_not_hex_then_dbus", kPassedOver, bytes("00112233445566778899aabbccddeefg\n"),
     bytes(kDbusId), kDbusUuid},
    {"etc_with_trailing_space_then_dbus", kPassedOver, bytes("00112233445566778899aabbccddeeff \n"),
     bytes(kDbusId), kDbusUuid},
    {"etc_empty_then_dbus", kPassedOver, bytes(""), bytes(kDbusId), kDbusUuid},
    {"nothing_usable", bytes("00000000-0000-0000-0000-000000000000\n"), bytes(""), bytes("\n"),
     "none"},
    // The placeholders are no identity in a machine id either: every machine of an image made
    // with one, or of a board whose placeholder systemd copied, would share it.
    {"etc_all_zero_then_dbus", kPassedOver, bytes(kZeroMachineId), bytes(kDbusId), kDbusUuid},
    {"etc_all_zero_alone", kPassedOver, bytes(kZeroMachineId), kPassedOver, "none"},
    {"etc_all_f_then_dbus", kPassedOver, bytes("ffffffffffffffffffffffffffffffff\n"),
     bytes(kDbusId), kDbusUuid},
    {"etc_shared_placeholder_then_dbus", kPassedOver, bytes("03000200040005000006000700080009\n"),
     bytes(kDbusId), kDbusUuid},
    {"dbus_all_zero", kPassedOver, bytes("uninitialized\n"), bytes(kZeroMachineId), "none"},
    {"etc_one_digit_off_zero_counts", kPassedOver, bytes("00000000000000000000000000000001\n"),
     bytes(kDbusId), "00000000-0000-0000-0000-000000000001"},
    // Outcomes: a source passed over lets the next count; a failed one fails the choice.
    {"all_passed_over", kPassedOver, kPassedOver, kPassedOver, "none"},
    {"dmi_passed_over_then_etc", kPassedOver, bytes(kMachineId), bytes(kDbusId), kMachineUuid},
    {"no_etc_then_dbus", kPassedOver, kPassedOver, bytes(kDbusId), kDbusUuid},
    {"dmi_failed_fails_even_with_a_machine_id", kFailed, bytes(kMachineId), bytes(kDbusId),
     "failed"},
    {"etc_failed_fails_even_with_a_dbus_id", kPassedOver, kFailed, bytes(kDbusId), "failed"},
    {"etc_failed_after_a_placeholder", bytes("00000000-0000-0000-0000-000000000000\n"), kFailed,
     bytes(kDbusId), "failed"},
    {"dbus_failed", kPassedOver, bytes("uninitialized\n"), kFailed, "failed"},
    // A source after the first usable one is never looked at, whatever became of it.
    {"usable_dmi_hides_later_failures", bytes(kDmi), kFailed, kFailed, kDmiUuid},
    {"usable_etc_hides_a_dbus_failure", kPassedOver, bytes(kMachineId), kFailed, kMachineUuid},
};

class ProductUuidChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ProductUuidChoice, TakesTheFirstUsableSourceAndStopsAtAFailure) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(describe(chooseProductUuid(c.dmi, c.etcMachineId, c.dbusMachineId)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, ProductUuidChoice, testing::ValuesIn(kChoiceCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The errors that hold at every call pass the source over; all others may pass and fail it.
TEST(ReadErrors, OnlyLastingOnesPassTheSourceOver) {
  const struct {
    int error;
    ReadOutcome expected;
  } cases[] = {
      {ENOENT, ReadOutcome::movesOn}, {ENOTDIR, ReadOutcome::movesOn},
      {EACCES, ReadOutcome::movesOn}, {EPERM, ReadOutcome::movesOn},
      {EISDIR, ReadOutcome::movesOn}, {EMFILE, ReadOutcome::failed},
      {ENFILE, ReadOutcome::failed},  {ENOMEM, ReadOutcome::failed},
      {ELOOP, ReadOutcome::movesOn},  {ENXIO, ReadOutcome::movesOn},
      {EIO, ReadOutcome::failed},     {EINTR, ReadOutcome::failed},
      {EAGAIN, ReadOutcome::failed},  {EOVERFLOW, ReadOutcome::failed},
      {0, ReadOutcome::failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyReadError(c.error), c.expected) << std::strerror(c.error);
  }
}

// ---- The real files ----------------------------------------------------------------------

// The query's result code as the lines give it: the values of a query that ran, -3 for one that
// failed.
int codeOf(const ProductUuidQuery& query) {
  return query.outcome == ProductUuidQuery::Outcome::answered ? query.values : -3;
}

// The query on this machine's own files says what the reader finds, and writes no line itself.
TEST(ProductUuidQuery, OnThisMachineGivesWhatTheReaderFinds) {
  const ProductUuid uuid = readProductUuid();
  testing::internal::CaptureStdout();
  const ProductUuidQuery query = queryProductUuid();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  switch (uuid.status) {
    case ProductUuid::Status::found:
      EXPECT_EQ(codeOf(query), 1);
      EXPECT_EQ(query.uuid, uuid.view());
      break;
    case ProductUuid::Status::none:
      EXPECT_EQ(codeOf(query), 0);
      EXPECT_EQ(query.uuid, "");
      break;
    case ProductUuid::Status::failed:
      ADD_FAILURE() << "this machine's identity files could not be read";
      break;
  }
}

// Run with this variable set, the binary prints what readProductUuid finds, then what the UUID
// query gives (its result code and UUID) and what computeUuidIdentifier gives
// (its lines, then the identifier), and exits before any test runs: the parent starts it inside a
// mount namespace that holds the fixture files.
constexpr const char* kChildVariable = "QUON_PRODUCT_UUID_CHILD";
constexpr const char* kSalt = "salt";
[[maybe_unused]] const bool childReported = [] {
  if (!std::getenv(kChildVariable)) return false;
  std::printf("%s\n", describe(readProductUuid()).c_str());
  std::fflush(stdout);
  const ProductUuidQuery query = queryProductUuid();
  std::printf("%d %s\n", codeOf(query), query.uuid.empty() ? "-" : query.uuid.c_str());
  std::fflush(stdout);
  const std::string identifier = computeUuidIdentifier(kSalt);
  std::printf("identifier %s\n", identifier.c_str());
  std::fflush(stdout);
  _exit(0);
}();

// The identifiers of the fixtures' UUIDs with kSalt, and of the text a failed query digests.
std::string saltedIdentifier(const std::string& uuid) {
  if (uuid == kDmiUuid) return "143fa282ef1b3ce7c740a2ec024b9e55";
  if (uuid == kMachineUuid) return "72a98cb1c17f65f3f8925ff3edb31cc3";
  if (uuid == kDbusUuid) return "c551eda746d510c3ec210b8ab8653852";
  if (uuid == "11111") return "4267a041535f78356df3beaa821d7bca";
  ADD_FAILURE() << "no identifier known for " << uuid;
  return {};
}

// What the child must print for a world whose reader gives `expected`: a failed read fails the
// query (-3, no marker line) and digests "11111"; no UUID is a query that ran ("s6") and found no
// object (0), with an empty UUID line and no identifier; a UUID found is object 1.
std::string expectedChildOutput(const std::string& expected) {
  if (expected == "failed") {
    return "failed\n-3 -\n-3\n11111\nidentifier " + saltedIdentifier("11111") + "\n";
  }
  if (expected == "none") return "none\n0 -\ns6\n0\n\nidentifier \n";
  return expected + "\n1 " + expected + "\ns6\n1\n" + expected + "\nidentifier " +
         saltedIdentifier(expected) + "\n";
}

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
  std::string expected;              // "none" for no value, "failed" for a failed read
  const char* dmiInstead = nullptr;  // shell steps that put something else at the DMI path
  const char* etcInstead = nullptr;  // shell steps, on an empty /etc, that make /etc/machine-id
  bool justWritten = false;          // the files were modified just now, not an hour ago
  long aheadMilliseconds = 0;        // else: their modification time this far in the future
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const WorldCase& c, std::ostream* out) {
  *out << c.name;
}

constexpr const char* kDmiFile = "/sys/class/dmi/id/product_uuid";

const WorldCase kWorldCases[] = {
    {"dmi_wins", kDmi, false, kMachineId, kDbusId, kDmiUuid},
    {"no_dmi_file", std::nullopt, false, kMachineId, kDbusId, kMachineUuid},
    {"dmi_root_only", kDmi, true, kMachineId, kDbusId, kMachineUuid},
    {"dmi_placeholder_and_dbus", "00000000-0000-0000-0000-000000000000\n", false, "", kDbusId,
     kDbusUuid},
    {"dmi_shared_placeholder", kSharedPlaceholder, false, kMachineId, kDbusId, kMachineUuid},
    {"dmi_shared_placeholder_and_dbus", kSharedPlaceholder, false, "", kDbusId, kDbusUuid},
    {"nothing", std::nullopt, false, "", "", "none"},
    {"etc_all_zero_and_no_dmi", std::nullopt, false, kZeroMachineId, "", "none"},
    {"etc_all_zero_then_dbus", std::nullopt, false, kZeroMachineId, kDbusId, kDbusUuid},
    // A directory at the path stays one: read gives EISDIR at every call.
    {"dmi_is_a_directory", std::nullopt, false, kMachineId, kDbusId, kMachineUuid,
     "mkdir /sys/class/dmi/id/product_uuid"},
    // Reading a process's own memory at address 0 is a real EIO from read.
    {"dmi_read_fails_with_eio", std::nullopt, false, kMachineId, kDbusId, "failed",
     "ln -s /proc/self/mem /sys/class/dmi/id/product_uuid"},
    // A FIFO without a writer must neither block the reader nor count as a value.
    {"dmi_is_a_fifo", std::nullopt, false, kMachineId, kDbusId, kMachineUuid,
     "mkfifo /sys/class/dmi/id/product_uuid"},
    // Neither a link that leads to itself (ELOOP) nor a socket (ENXIO) clears up by itself.
    {"etc_is_a_self_referencing_link", std::nullopt, false, "", kDbusId, kDbusUuid, nullptr,
     "ln -s machine-id /etc/machine-id"},
    {"etc_is_a_socket", std::nullopt, false, "", kDbusId, kDbusUuid, nullptr,
     "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"/etc/machine-id\")'"},
    // A FIFO that the reader itself holds open for writing gives EAGAIN at every read.
    {"etc_is_a_fifo_with_a_writer", std::nullopt, false, "", kDbusId, kDbusUuid, nullptr,
     "mkfifo /etc/machine-id; exec 3<>/etc/machine-id"},
    // Unusable content in a file written just now is looked at again until it has been so for
    // longer than a rewrite takes; then the next source counts, as for an old file.
    {"etc_empty_just_now_then_dbus", std::nullopt, false, "", kDbusId, kDbusUuid, nullptr, nullptr,
     true},
    {"dmi_placeholder_just_now_then_etc", "00000000-0000-0000-0000-000000000000\n", false,
     kMachineId, kDbusId, kMachineUuid, nullptr, nullptr, true},
    // A modification time a little ahead of the clock (a clock stepped back, a file system whose
    // clock runs ahead) is waited out as one of just now, never past the call's bound.
    {"etc_empty_slightly_ahead_then_dbus", std::nullopt, false, "", kDbusId, kDbusUuid, nullptr,
     nullptr, false, 600},
    {"etc_empty_barely_ahead_then_dbus", std::nullopt, false, "", kDbusId, kDbusUuid, nullptr,
     nullptr, false, 300},
    // Far ahead is a wrong clock, not a rewrite: nothing to wait for.
    {"etc_empty_far_ahead_then_dbus", std::nullopt, false, "", kDbusId, kDbusUuid, nullptr, nullptr,
     false, 3600 * 1000},
};

class ProductUuidFiles : public testing::TestWithParam<WorldCase> {
 protected:
  void SetUp() override {
    if (!runCommand("unshare -rm true 2>/dev/null")) {
      QUON_UNAVAILABLE_HERE(
          "unshare -rm is not available here: no mount namespace for fixture files");
    }
    if (access("/var/lib/dbus", F_OK) != 0) {
      QUON_UNAVAILABLE_HERE(
          "/var/lib/dbus does not exist here: the D-Bus machine id cannot be placed");
    }
    if (GetParam().dmiUnreadable && !runCommand("command -v setpriv >/dev/null")) {
      QUON_UNAVAILABLE_HERE("setpriv is not available: a root-only file cannot be made unreadable");
    }
    const char* etc = GetParam().etcInstead;
    if (etc && std::strstr(etc, "python3") && !runCommand("command -v python3 >/dev/null")) {
      GTEST_SKIP() << "python3 is not available: no socket can be bound at the path";
    }
    char pattern[] = "/tmp/quon-product-uuid-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
  }
  void TearDown() override {
    if (!directory.empty()) runCommand("rm -rf " + quote(directory));
  }

  // A fixture file modified an hour ago (as identity files on a machine are), just now, or
  // `aheadMilliseconds` from now.
  std::string writeFile(const std::string& name, const std::string& content, bool justWritten,
                        long aheadMilliseconds = 0) {
    const std::string path = directory + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    if (aheadMilliseconds != 0) {
      timespec ahead{};
      clock_gettime(CLOCK_REALTIME, &ahead);
      const long long nanoseconds =
          ahead.tv_nsec + static_cast<long long>(aheadMilliseconds) * 1000000;
      ahead.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
      ahead.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
      const timespec times[2] = {ahead, ahead};
      EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    } else if (!justWritten) {
      const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), anHourAgo, 0), 0);
    }
    return quote(path);
  }

  std::string directory;
};

TEST_P(ProductUuidFiles, ReadsTheFixtureFiles) {
  const WorldCase& world = GetParam();
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);

  const bool now = world.justWritten;
  std::string steps = "set -e; mount -t tmpfs none /sys/class; ";
  if (world.dmi || world.dmiInstead) steps += "mkdir -p /sys/class/dmi/id; ";
  if (world.dmi) {
    steps += "cp -p " + writeFile("product_uuid", *world.dmi, now) + " " + kDmiFile + "; ";
    if (world.dmiUnreadable) steps += std::string("chmod 000 ") + kDmiFile + "; ";
  }
  if (world.dmiInstead) steps += std::string(world.dmiInstead) + "; ";
  if (world.etcInstead) {
    steps += "mount -t tmpfs none /etc; " + std::string(world.etcInstead) + "; ";
  } else {
    steps += "mount --bind " +
             writeFile("machine-id", world.etcMachineId, now, world.aheadMilliseconds) +
             " /etc/machine-id; ";
  }
  steps += "mount -t tmpfs none /var/lib/dbus; cp -p " +
           writeFile("dbus", world.dbusMachineId, now) + " /var/lib/dbus/machine-id; ";
  steps += "export " + std::string(kChildVariable) + "=1; exec ";
  // Root of the namespace reads any file; without its capabilities it meets the file's mode.
  if (world.dmiUnreadable) {
    steps += "setpriv --securebits +noroot,+noroot_locked --bounding-set -all --inh-caps -all ";
  }
  steps += quote(self);

  const std::optional<std::string> output = runCommand("unshare -rm sh -c " + quote(steps));
  ASSERT_TRUE(output.has_value()) << "the fixture world could not be set up";
  EXPECT_EQ(*output, expectedChildOutput(world.expected));
}

INSTANTIATE_TEST_SUITE_P(MountNamespace, ProductUuidFiles, testing::ValuesIn(kWorldCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
