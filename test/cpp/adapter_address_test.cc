// The first adapter's address from the real kernel: on this machine (against sysfs and a dump of
// the test's own for the permanent address), and in network namespaces with chosen veth pairs,
// indexes and addresses, renamed links, bridges and macvlans; and the socket each call opens,
// against a host that closes, reuses and swaps descriptors, closed standard descriptors, threads
// that change namespace, fork and raw clone, a sender that is not the kernel, a kernel that never
// answers, and links that come and go during a dump.
//
// The namespace tests run this program again inside `unshare -rn`, after building veth pairs
// and a tun device with chosen indexes and addresses; the inner run does the checks.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device_identifiers.h"
#include "hardware_values.h"
#include "link_message_bytes.h"
#include "linux/link_fallbacks.h"
#include "linux/link_messages.h"
#include "unavailable.h"

// What the module's netlink traffic meets in this program: the sendto, bind and recvmmsg below
// take the C library's place for the whole program, and a thread that sets a hook sees its own
// calls' requests and sockets first. A hook runs with the hooks of its thread set aside, so that
// it can send too.
struct RouteHooks {
  // Given each netlink request before it leaves; false withholds it (the kernel never hears it).
  std::function<bool(int descriptor, const nlmsghdr& request)> request;
  // Given the descriptor of each netlink socket once it is bound.
  std::function<void(int descriptor)> bound;
  // Given each batch of datagrams as received, to rewrite what the kernel said.
  std::function<void(mmsghdr* messages, int count)> received;
};
thread_local RouteHooks routeHooks;

// Every datagram received in the program, and those the kernel marked as part of a dump that a
// change interrupted.
std::atomic<long> datagramsReceived{0};
std::atomic<long> interruptedDatagrams{0};

extern "C" ssize_t sendto(int descriptor, const void* data, size_t length, int flags,
                          const sockaddr* to, socklen_t toLength) {
  if (routeHooks.request && to && to->sa_family == AF_NETLINK && length >= sizeof(nlmsghdr)) {
    const RouteHooks saved = std::exchange(routeHooks, RouteHooks{});
    const bool send = saved.request(descriptor, *static_cast<const nlmsghdr*>(data));
    routeHooks = saved;
    if (!send) return static_cast<ssize_t>(length);
  }
  return syscall(SYS_sendto, descriptor, data, length, flags, to, toLength);
}

extern "C" int bind(int descriptor, const sockaddr* address, socklen_t length) noexcept {
  const int result = static_cast<int>(syscall(SYS_bind, descriptor, address, length));
  if (result == 0 && routeHooks.bound && address->sa_family == AF_NETLINK) {
    const RouteHooks saved = std::exchange(routeHooks, RouteHooks{});
    saved.bound(descriptor);
    routeHooks = saved;
  }
  return result;
}

extern "C" int recvmmsg(int descriptor, mmsghdr* messages, unsigned int count, int flags,
                        timespec* timeout) {
  const int received =
      static_cast<int>(syscall(SYS_recvmmsg, descriptor, messages, count, flags, timeout));
  if (routeHooks.received && received > 0) {
    const RouteHooks saved = std::exchange(routeHooks, RouteHooks{});
    saved.received(messages, received);
    routeHooks = saved;
  }
  for (int i = 0; i < received; ++i) {
    ++datagramsReceived;
    const iovec& part = messages[i].msg_hdr.msg_iov[0];
    if (messages[i].msg_len < sizeof(nlmsghdr) || part.iov_len < sizeof(nlmsghdr)) continue;
    nlmsghdr first;
    std::memcpy(&first, part.iov_base, sizeof first);
    if (first.nlmsg_flags & NLM_F_DUMP_INTR) ++interruptedDatagrams;
  }
  return received;
}

namespace {

using quon_test::attribute;
using quon_test::Bytes;
using quon_test::Datagram;
using quon_test::linkBody;

// The first adapter's address as the identifier digests it, "00-11-22-33-44-55", or "" for none.
std::string firstAddress() {
  AdapterAddress address;
  address.fill(0);
  if (!readFirstAdapterAddress(&address)) return {};
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return text;
}

// What one computeAdapterIdentifier call gave and wrote.
struct IdentifierRun {
  std::string identifier;
  std::string output;
};

IdentifierRun adapterIdentifier(std::string_view salt) {
  testing::internal::CaptureStdout();
  std::string identifier = computeAdapterIdentifier(salt);
  return {std::move(identifier), testing::internal::GetCapturedStdout()};
}

// ---- This machine ---------------------------------------------------------------------------

std::string readFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

bool pathExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// "aa:bb:..." as sysfs writes an address, in the identifier's form.
std::string identifierForm(std::string address) {
  for (char& c : address) c = c == ':' ? '-' : static_cast<char>(std::toupper(c));
  return address;
}

// The last part of the path the symbolic link at `path` leads to, or "" for none.
std::string linkTargetName(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  const std::string text(target, static_cast<std::size_t>(length));
  return text.substr(text.find_last_of('/') + 1);
}

// The sequence number of the test's own dump requests, which the kernel's replies carry back.
constexpr std::uint32_t kDumpSequence = 7;

// One RTM_GETLINK dump of this namespace on a netlink socket of the test's own: each datagram the
// kernel sends goes to `take` (its bytes, their length, the socket's port), which says whether the
// dump is over.
template <typename Take>
void dumpLinksOfThisNamespace(Take take) {
  const int descriptor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  socklen_t length = sizeof local;
  if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ADD_FAILURE() << "no netlink socket: " << std::strerror(errno);
    if (descriptor >= 0) close(descriptor);
    return;
  }
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kDumpSequence;
  request.header.nlmsg_pid = local.nl_pid;
  request.info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(descriptor, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    ADD_FAILURE() << "the dump request was not sent";
  }
  std::vector<std::uint32_t> buffer(1 << 16);
  for (bool done = false; !done;) {
    const ssize_t received = recv(descriptor, buffer.data(), buffer.size() * 4, 0);
    if (received <= 0) {
      ADD_FAILURE() << "the dump ended early";
      break;
    }
    done = take(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                static_cast<std::size_t>(received), local.nl_pid);
  }
  close(descriptor);
}

// Each link's IFLA_PERM_ADDRESS in this namespace, by interface index, from a dump of the test's
// own: sysfs has no file for it.
std::map<int, Bytes> permanentAddressesFromTheKernel() {
  std::map<int, Bytes> addresses;
  dumpLinksOfThisNamespace([&](const std::uint8_t* bytes, std::size_t size, std::uint32_t) {
    bool done = false;
    int remaining = static_cast<int>(size);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) done = true;
      if (header->nlmsg_type != RTM_NEWLINK) continue;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
      int length = static_cast<int>(IFLA_PAYLOAD(header));
      for (const rtattr* part = IFLA_RTA(info); RTA_OK(part, length);
           part = RTA_NEXT(part, length)) {
        if (part->rta_type != IFLA_PERM_ADDRESS) continue;
        const auto* address = static_cast<const std::uint8_t*>(RTA_DATA(part));
        addresses[info->ifi_index] = Bytes(address, address + RTA_PAYLOAD(part));
      }
    }
    return done;
  });
  return addresses;
}

// "AA-BB-..." of six bytes.
std::string identifierForm(const Bytes& address) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return text;
}

// This namespace's links as the module reads them from a dump of the test's own.
std::vector<LinkDescription> linksFromTheKernel() {
  std::vector<LinkDescription> links;
  dumpLinksOfThisNamespace([&](const std::uint8_t* bytes, std::size_t size, std::uint32_t port) {
    bool disturbed = false;
    const DumpDatagram state =
        readDumpDatagram(bytes, size, kDumpSequence, port, &links, &disturbed);
    if (state != DumpDatagram::partial && state != DumpDatagram::done) {
      ADD_FAILURE() << "the dump failed";
    }
    return state != DumpDatagram::partial;
  });
  return links;
}

// On a kernel that sends the attributes, the ioctl and sysfs that stand in for them on an older
// one must give what they give, link by link: so the fallback gives an older kernel's machine the
// identifier that a newer kernel gives it.
TEST(AdapterAddressOnThisMachine, TheIoctlAndSysfsGiveWhatTheLinkMessagesGive) {
  const std::vector<LinkDescription> links = linksFromTheKernel();
  ASSERT_FALSE(links.empty());
  const int descriptor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(descriptor, 0);
  int withParent = 0;
  for (const LinkDescription& link : links) {
    SCOPED_TRACE(link.name);
    LinkDescription asked = link;
    asked.parentNameLength = 0;
    asked.onUsb = false;
    findParentDeviceInSysfs("/sys/class/net", &asked);
    EXPECT_EQ(std::string_view(asked.parentName, asked.parentNameLength),
              std::string_view(link.parentName, link.parentNameLength));
    EXPECT_EQ(asked.onUsb, link.onUsb);
    withParent += link.parentNameLength > 0;

    asked.permanentAddressLength = 0;
    findPermanentAddressByEthtool(descriptor, &asked);
    // The kernel leaves out a permanent address of zeros; the ioctl gives it, or nothing.
    const Bytes fromIoctl(asked.permanentAddress,
                          asked.permanentAddress + asked.permanentAddressLength);
    const Bytes fromMessage(link.permanentAddress,
                            link.permanentAddress + link.permanentAddressLength);
    if (link.permanentAddressLength > 0) {
      EXPECT_EQ(fromIoctl, fromMessage);
    } else {
      EXPECT_TRUE(std::all_of(fromIoctl.begin(), fromIoctl.end(), [](auto b) { return b == 0; }));
    }
  }
  close(descriptor);
  std::printf("%zu links, %d with a parent device\n", links.size(), withParent);
}

// `value` as one word for sh, whatever it holds.
std::string shellQuoted(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A sysfs tree made in a folder: links' entries as the kernel makes them, and the cases it does
// not make but a reader may meet.
class SysfsParents : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quon-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    run("mkdir -p net bus/pci bus/usb class/misc devices/pci0000:00/0000:00:1f.6"
        " devices/usb1/1-1.2:1.0 devices/virtual/misc/thing");
    run("ln -s ../../../bus/pci devices/pci0000:00/0000:00:1f.6/subsystem");
    run("ln -s ../../../bus/usb devices/usb1/1-1.2:1.0/subsystem");
    run("ln -s ../../../../class/misc devices/virtual/misc/thing/subsystem");
    link("eth0", 2, "../../devices/pci0000:00/0000:00:1f.6");
    link("enx0", 5, "../../devices/usb1/1-1.2:1.0");
    link("classy", 6, "../../devices/virtual/misc/thing");
    link("nodevice", 7, nullptr);
  }
  void TearDown() override {
    if (!root.empty()) run("rm -rf " + shellQuoted(root));
  }

  void run(const std::string& command) {
    ASSERT_EQ(std::system(("cd " + shellQuoted(root) + " && " + command).c_str()), 0) << command;
  }
  // A link's entry: its ifindex, and its device link unless `device` is null.
  void link(const std::string& name, int index, const char* device) {
    run("mkdir net/" + name + " && echo " + std::to_string(index) + " > net/" + name + "/ifindex");
    if (device) run("ln -s " + std::string(device) + " net/" + name + "/device");
  }

  std::string root;
};

TEST_F(SysfsParents, TheDeviceEntrysNameAndItsBusOnly) {
  struct Case {
    const char* name;
    std::uint32_t index;
    const char* parent;
    bool onUsb;
  };
  const Case cases[] = {
      {"eth0", 2, "0000:00:1f.6", false},
      {"enx0", 5, "1-1.2:1.0", true},
      // A parent in a class, not on a bus: the kernel names no bus for it either.
      {"classy", 6, "thing", false},
      {"nodevice", 7, "", false},
      // Another namespace's link of the same name: not this one's parent.
      {"eth0", 3, "", false},
      {"absent", 8, "", false},
      {"..", 1, "", false},
      {"", 1, "", false},
  };
  const std::string classNet = root + "/net";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
    LinkDescription link;
    link.index = c.index;
    std::strncpy(link.name, c.name, sizeof link.name - 1);
    findParentDeviceInSysfs(classNet.c_str(), &link);
    EXPECT_EQ(std::string_view(link.parentName, link.parentNameLength), c.parent);
    EXPECT_EQ(link.onUsb, c.onUsb);
  }
}

TEST(AdapterAddressOnThisMachine, IsTheFirstHardwareLinksPermanentAddressElseTheFirstOther) {
  // sysfs, for this namespace, as the reference: every interface up or down, its type, address
  // and parent device (its bus too); one backed by a device is hardware (a virtual link here has
  // a kind of its own). The permanent address, which sysfs does not show, from the kernel's dump.
  struct Candidate {
    std::string name;
    bool isVirtual;
    bool onUsb;
    std::string parent;
    unsigned long index;
    std::string address;
    bool permanent;
  };
  const std::map<int, Bytes> permanentAddresses = permanentAddressesFromTheKernel();
  std::vector<Candidate> candidates;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir("/sys/class/net"), closedir);
  ASSERT_TRUE(directory) << "no /sys/class/net to compare with";
  while (const dirent* entry = readdir(directory.get())) {
    const std::string path = "/sys/class/net/" + std::string(entry->d_name);
    const std::string index = readFirstLine(path + "/ifindex");
    if (index.empty()) continue;
    const std::string type = readFirstLine(path + "/type");
    const bool ethernetLike =
        type == std::to_string(ARPHRD_ETHER) || type == std::to_string(ARPHRD_IEEE802);
    if (!ethernetLike || readFirstLine(path + "/addr_len") != "6") continue;
    Candidate candidate{entry->d_name,
                        !pathExists(path + "/device"),
                        linkTargetName(path + "/device/subsystem") == "usb",
                        linkTargetName(path + "/device"),
                        std::stoul(index),
                        identifierForm(readFirstLine(path + "/address")),
                        false};
    const auto permanent = permanentAddresses.find(static_cast<int>(candidate.index));
    if (!candidate.isVirtual && permanent != permanentAddresses.end() &&
        permanent->second.size() == 6 &&
        std::any_of(permanent->second.begin(), permanent->second.end(),
                    [](std::uint8_t byte) { return byte != 0; })) {
      candidate.address = identifierForm(permanent->second);
      candidate.permanent = true;
    }
    candidates.push_back(candidate);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.isVirtual != b.isVirtual) return !a.isVirtual;
    if (!a.isVirtual) {
      if (a.onUsb != b.onUsb) return !a.onUsb;
      if (a.parent.empty() != b.parent.empty()) return !a.parent.empty();
      const int names = compareDeviceNames(a.parent, b.parent);
      if (names != 0) return names < 0;
    }
    return a.index < b.index;
  });
  const std::string expected = candidates.empty() ? "" : candidates.front().address;
  if (!candidates.empty()) {
    const Candidate& first = candidates.front();
    std::printf("the first adapter here: %s (index %lu, parent \"%s\"), its %s address %s\n",
                first.name.c_str(), first.index, first.parent.c_str(),
                first.permanent ? "permanent" : "current", first.address.c_str());
  }

  EXPECT_EQ(firstAddress(), expected);
  const IdentifierRun run = adapterIdentifier("salt");
  EXPECT_EQ(run.output, expected.empty() ? "" : expected + "\n");
  EXPECT_EQ(run.identifier, composeIdentifier(expected, "salt"));
}

// ---- Namespaces with chosen links ---------------------------------------------------------

constexpr char kInsideVariable[] = "QUON_INSIDE_ADAPTER_NAMESPACE";
constexpr int kFixtureFailed = 77;

// tn0 takes the lowest free index, 2; six veth pairs take the indexes given. Only v20 is up.
const char* const kFixtureSteps[] = {
    "ip tuntap add dev tn0 mode tun",
    "ip link add v30 index 30 address 02:00:00:00:00:30 type veth"
    " peer name v20 index 20 address 00:11:22:33:44:55",
    "ip link add v10 index 10 address 0a:1b:2c:3d:4e:5f type veth"
    " peer name v40 index 40 address 02:00:00:00:00:40",
    "ip link add v11 index 11 address 02:00:00:00:00:11 type veth"
    " peer name v12 index 12 address 02:00:00:00:00:12",
    "ip link add v13 index 13 address 02:00:00:00:00:13 type veth"
    " peer name v14 index 14 address 02:00:00:00:00:14",
    "ip link add v15 index 15 address 02:00:00:00:00:15 type veth"
    " peer name v16 index 16 address 02:00:00:00:00:16",
    "ip link set v20 up",
};

// The fixture's first adapter: v10, down, below v20, which is up.
constexpr char kChosenAddress[] = "0A-1B-2C-3D-4E-5F";
// The first adapter of the second namespace the tests below make, and the link command for it.
constexpr char kOtherAddress[] = "02-00-00-00-00-77";
constexpr char kOtherLinks[] =
    "ip link add w10 index 10 address 02:00:00:00:00:77 type veth"
    " peer name w11 index 11 address 02:00:00:00:00:78";

bool insideFixture() {
  return std::getenv(kInsideVariable) != nullptr;
}

enum class NamespaceRun { passed, failed, unavailable, fixtureFailed };

// Runs the current test again in a new user and network namespace holding the fixture.
NamespaceRun rerunInsideFixture() {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return NamespaceRun::unavailable;

  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) return NamespaceRun::failed;
  program[length] = '\0';
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();

  std::string script;
  for (const char* step : kFixtureSteps) script += std::string(step) + " && ";
  script +=
      "true || exit " + std::to_string(kFixtureFailed) + "; exec \"$0\" --gtest_filter=\"$1\"";
  const std::string command = std::string(kInsideVariable) + "=1 unshare -rn sh -c " +
                              shellQuoted(script) + " " + shellQuoted(program) + " " +
                              shellQuoted(filter);
  std::fflush(nullptr);
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status)) return NamespaceRun::failed;
  if (WEXITSTATUS(status) == kFixtureFailed) return NamespaceRun::fixtureFailed;
  return WEXITSTATUS(status) == 0 ? NamespaceRun::passed : NamespaceRun::failed;
}

// Outside the fixture, runs the test inside it and stops; inside, lets the test go on.
#define RUN_INSIDE_FIXTURE()                                                   \
  if (!insideFixture()) {                                                      \
    switch (rerunInsideFixture()) {                                            \
      case NamespaceRun::passed:                                               \
        return;                                                                \
      case NamespaceRun::unavailable:                                          \
        QUON_UNAVAILABLE_HERE(                                                 \
            "unshare -rn is not available: no unprivileged user and "          \
            "network namespaces here");                                        \
      case NamespaceRun::fixtureFailed:                                        \
        QUON_UNAVAILABLE_HERE(                                                 \
            "the veth pairs and tun device of the fixture could not be "       \
            "made (see the error above)");                                     \
      case NamespaceRun::failed:                                               \
        FAIL() << "the run inside the namespace failed (its output is above)"; \
    }                                                                          \
  }

struct MomentCase {
  const char* name;
  const char* change;  // shell steps run before the call, or nullptr
  const char* address;
};

// Every call reads the links of its own moment, whatever their state: up, down, or no carrier.
TEST(AdapterAddressInNamespace, IsTheLowestIndexedEthernetLinkOfThatMoment) {
  RUN_INSIDE_FIXTURE();
  const MomentCase cases[] = {
      {"the fixture: loopback and tun come first but have no adapter address", nullptr,
       kChosenAddress},
      {"up, the first link is still first", "ip link set v10 up", kChosenAddress},
      {"and down again", "ip link set v10 down", kChosenAddress},
      {"loopback up is no adapter either", "ip link set lo up", kChosenAddress},
      {"renamed: the name plays no part", "ip link set v10 name n10", kChosenAddress},
      {"and its name back", "ip link set n10 name v10", kChosenAddress},
      {"a bridge and a macvlan above it, a port in the bridge",
       "ip link add br0 index 50 type bridge && ip link add mv0 index 51 link v20 type macvlan"
       " && ip link set v11 master br0 && ip link set br0 up",
       kChosenAddress},
      {"and gone again", "ip link del mv0 && ip link del br0", kChosenAddress},
      {"a pair below it",
       "ip link add v5 index 5 address 00:11:22:33:44:55 type veth"
       " peer name v6 index 6 address 02:00:00:00:00:06",
       "00-11-22-33-44-55"},
      {"that pair gone", "ip link del v5", kChosenAddress},
      {"the first link gone: the next index", "ip link del v10", "02-00-00-00-00-11"},
      {"its address changed", "ip link set v11 address 02:00:00:00:00:99", "02-00-00-00-00-99"},
      {"no Ethernet link left",
       "ip link del v11 && ip link del v13 && ip link del v15 && "
       "ip link del v20",
       ""},
  };
  for (const MomentCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.change) {
      ASSERT_EQ(std::system(c.change), 0) << c.change;
    }
    EXPECT_EQ(firstAddress(), c.address);
  }
  // No address: neither a line nor an identifier, whatever the salt.
  const IdentifierRun run = adapterIdentifier("salt");
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.identifier, "");
}

struct IdentifierCase {
  const char* salt;
  const char* identifier;
};

TEST(AdapterAddressInNamespace, TheIdentifierDigestsTheAddressLineAndTheSalt) {
  RUN_INSIDE_FIXTURE();
  const IdentifierCase cases[] = {
      {"", "260e500dcdf99e6ddd6509c116039283"},
      {"salt", "9a2c8922748af7eac07f4d6c04b27622"},
  };
  for (const IdentifierCase& c : cases) {
    SCOPED_TRACE(c.salt);
    const IdentifierRun run = adapterIdentifier(c.salt);
    EXPECT_EQ(run.output, "0A-1B-2C-3D-4E-5F\n");
    EXPECT_EQ(run.identifier, c.identifier);
  }
}

// ---- One socket per call, against a host that does what it likes with descriptors ---------

std::set<int> openDescriptors() {
  std::set<int> descriptors;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir("/proc/self/fd"), closedir);
  if (!directory) return descriptors;
  const int own = dirfd(directory.get());
  while (const dirent* entry = readdir(directory.get())) {
    if (entry->d_name[0] == '.') continue;
    const int descriptor = std::atoi(entry->d_name);
    if (descriptor != own) descriptors.insert(descriptor);
  }
  return descriptors;
}

ino_t inodeOf(int descriptor) {
  struct stat status {};
  return fstat(descriptor, &status) == 0 ? status.st_ino : 0;
}

bool isOpen(int descriptor) {
  return fcntl(descriptor, F_GETFD) >= 0;
}

// Whether a datagram or byte waits on `descriptor` (without taking it).
bool hasPendingData(int descriptor) {
  char byte;
  return recv(descriptor, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0 || errno != EAGAIN;
}

// The descriptors of the netlink sockets the calling thread's calls bound, in order.
std::vector<int> boundByCalls(const std::function<void()>& calls) {
  std::vector<int> bound;
  routeHooks.bound = [&bound](int descriptor) { bound.push_back(descriptor); };
  calls();
  routeHooks.bound = nullptr;
  return bound;
}

// A netlink route socket bound to `port` (0: the kernel's choice), or -1.
int routeSocket(std::uint32_t port) {
  const int descriptor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = port;
  if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (descriptor >= 0) close(descriptor);
    return -1;
  }
  return descriptor;
}

// How a scenario run in a child process of its own ended.
struct ChildEnd {
  bool hung;
  int status;  // the exit status, or 128 + the signal
};

// Runs `body` in a forked child and waits for it; a child still running after `patience` is
// killed with the processes it made and reported as hung, so that a call that never returns fails
// the test instead of stopping it.
ChildEnd runInChild(const std::function<int()>& body,
                    std::chrono::seconds patience = std::chrono::seconds(60)) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return {false, -1};
  if (child == 0) {
    // A group of its own, so that any process it made goes with it if it hangs.
    setpgid(0, 0);
    _exit(body());
  }
  setpgid(child, child);
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      return {true, 0};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST(AdapterAddressInNamespace, NoDescriptorOutlivesACall) {
  RUN_INSIDE_FIXTURE();
  const std::set<int> before = openDescriptors();
  const std::vector<int> bound = boundByCalls([] { EXPECT_EQ(firstAddress(), kChosenAddress); });
  EXPECT_EQ(bound.size(), 1u) << "one socket for the call's dump";
  EXPECT_EQ(openDescriptors(), before) << "a socket left open after the call";

  // Threads calling at once, each a socket per call, every answer its own.
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  int wrong[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < kCalls; ++i) wrong[t] += firstAddress() != kChosenAddress;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(openDescriptors(), before);
}

struct ReuseCase {
  const char* name;
  std::function<int()> open;         // a descriptor of the host's, with its peer if any
  std::function<bool(int)> touched;  // whether the module's traffic reached the host's file
};

TEST(AdapterAddressInNamespace, AHostFileAtTheNumberASocketHadIsLeftAlone) {
  RUN_INSIDE_FIXTURE();
  int peer = -1;  // the far end of the host's socket pair, where a stray request would arrive
  const ReuseCase cases[] = {
      {"a regular file", [] { return fileno(std::tmpfile()); },
       [](int descriptor) {
         struct stat status {};
         return fstat(descriptor, &status) != 0 || status.st_size != 0 ||
                lseek(descriptor, 0, SEEK_CUR) != 0;
       }},
      {"a datagram socket of a pair",
       [&peer] {
         int ends[2];
         if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
         peer = ends[1];
         return ends[0];
       },
       [&peer](int descriptor) { return hasPendingData(peer) || hasPendingData(descriptor); }},
      {"another netlink route socket, not yet bound",
       [] { return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); },
       [](int descriptor) {
         // A send binds a socket to a port; the host never sent on this one.
         sockaddr_nl local{};
         socklen_t length = sizeof local;
         return getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
                local.nl_pid != 0 || hasPendingData(descriptor);
       }},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    peer = -1;
    const std::vector<int> bound = boundByCalls([] { firstAddress(); });
    ASSERT_EQ(bound.size(), 1u);
    const int number = bound[0];
    const int host = c.open();
    ASSERT_GE(host, 0);
    // The host puts its own file at the number the module's socket had.
    if (host != number) {
      ASSERT_EQ(dup2(host, number), number);
      close(host);
    }
    const ino_t hostInode = inodeOf(number);

    EXPECT_EQ(firstAddress(), kChosenAddress);
    EXPECT_EQ(firstAddress(), kChosenAddress);
    EXPECT_EQ(inodeOf(number), hostInode) << "the host's file is no longer at its number";
    EXPECT_FALSE(c.touched(number)) << "the host's file saw the module's traffic";
    close(number);
    if (peer >= 0) close(peer);
  }
}

TEST(AdapterAddressInNamespace, AThreadReadsTheNamespaceItIsInNow) {
  RUN_INSIDE_FIXTURE();
  // Each thread calls once before it moves, so that anything kept from that call would show.
  std::string moved;
  std::string joined;
  pid_t movedThread = 0;
  std::promise<void> namespaceReady;
  std::promise<void> namespaceJoined;
  std::thread first([&] {
    EXPECT_EQ(firstAddress(), kChosenAddress);
    movedThread = static_cast<pid_t>(syscall(SYS_gettid));
    const bool made = unshare(CLONE_NEWNET) == 0 && std::system(kOtherLinks) == 0;
    namespaceReady.set_value();
    ASSERT_TRUE(made) << "a network namespace for the thread: " << std::strerror(errno);
    moved = firstAddress();
    // Its namespace is found through it: it stays until the second thread has joined.
    namespaceJoined.get_future().wait();
  });
  std::thread second([&] {
    EXPECT_EQ(firstAddress(), kChosenAddress);
    namespaceReady.get_future().wait();
    const std::string path = "/proc/self/task/" + std::to_string(movedThread) + "/ns/net";
    const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    namespaceJoined.set_value();
    ASSERT_GE(target, 0) << path;
    ASSERT_EQ(setns(target, CLONE_NEWNET), 0) << std::strerror(errno);
    close(target);
    joined = firstAddress();
  });
  first.join();
  second.join();
  EXPECT_EQ(moved, kOtherAddress) << "the thread that made a namespace of its own";
  EXPECT_EQ(joined, kOtherAddress) << "the thread that joined it";
  EXPECT_EQ(firstAddress(), kChosenAddress) << "the thread that stayed";
}

TEST(AdapterAddressInNamespace, ASocketSwappedOutDuringACallNeverGivesAnotherNamespacesAddress) {
  RUN_INSIDE_FIXTURE();
  // A host thread keeps putting a netlink socket of another namespace at the numbers the
  // module's socket takes, and closing them again: while the module's calls run, its socket
  // is replaced at every step of the call. That socket has the port the kernel would give a
  // socket of this process's there, as a host's own would.
  const ChildEnd end = runInChild([] {
    int other = -1;
    std::thread maker([&other] {
      if (unshare(CLONE_NEWNET) != 0 || std::system(kOtherLinks) != 0) return;
      other = routeSocket(static_cast<std::uint32_t>(getpid()));
    });
    maker.join();
    if (other < 0) return 10;
    // The three lowest free numbers: where the module's socket lands.
    int numbers[3];
    for (int& number : numbers) number = fcntl(other, F_DUPFD_CLOEXEC, 0);
    for (int number : numbers) close(number);

    std::atomic<bool> calling{true};
    std::thread host([&] {
      while (calling.load()) {
        for (int number : numbers) dup2(other, number);
        for (int number : numbers) close(number);
      }
    });
    int chosen = 0;
    int empty = 0;
    int otherAnswers = 0;
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < stop) {
      const std::string address = firstAddress();
      chosen += address == kChosenAddress;
      empty += address.empty();
      otherAnswers += address == kOtherAddress;
      if (address != kChosenAddress && !address.empty() && address != kOtherAddress) return 12;
    }
    calling = false;
    host.join();
    std::fprintf(stderr, "%d chosen, %d empty, %d of the other namespace\n", chosen, empty,
                 otherAnswers);
    if (chosen == 0) return 13;
    return otherAnswers == 0 ? 0 : 14;
  });
  ASSERT_FALSE(end.hung) << "a call did not return";
  EXPECT_EQ(end.status, 0) << "10: setup; 12: an address of neither namespace; 13: no call "
                              "succeeded; 14: another namespace's address";
}

struct ClosedStandardCase {
  const char* name;
  std::vector<int> closed;
};

TEST(AdapterAddressInNamespace, NoSocketSitsAtAStandardDescriptorAHostClosed) {
  RUN_INSIDE_FIXTURE();
  const ClosedStandardCase cases[] = {
      {"standard input", {0}},
      {"standard output", {1}},
      {"standard error", {2}},
      {"all three", {0, 1, 2}},
  };
  for (const ClosedStandardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = runInChild([&c] {
      for (int descriptor : c.closed) close(descriptor);
      bool standard = false;
      routeHooks.bound = [&standard](int descriptor) { standard |= descriptor <= 2; };
      // The address line goes where fd 1 leads: nowhere while it is closed.
      if (computeAdapterIdentifier("") != "260e500dcdf99e6ddd6509c116039283") return 1;
      if (standard) return 2;
      for (int descriptor : c.closed) {
        if (isOpen(descriptor)) return 3;
      }
      return 0;
    });
    ASSERT_FALSE(end.hung);
    EXPECT_EQ(end.status, 0) << "1: wrong identifier; 2: a socket at a standard descriptor; "
                                "3: a standard descriptor left open";
  }
}

enum class Split { fork, rawClone };

struct SplitCase {
  const char* name;
  Split split;
};

// A process made by `split` that runs `body` and exits with its result; -1 on failure.
pid_t startProcess(Split split, const std::function<int()>& body) {
  std::fflush(nullptr);
  // A clone of the system call itself runs none of the C library's fork handlers.
  const pid_t child =
      split == Split::fork
          ? fork()
          : static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (child == 0) _exit(body());
  return child;
}

TEST(AdapterAddressInNamespace, AParentAndItsChildCallAtOnce) {
  RUN_INSIDE_FIXTURE();
  const SplitCase cases[] = {{"fork", Split::fork}, {"a raw clone", Split::rawClone}};
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = runInChild([&c] {
      constexpr int kCalls = 2000;
      const auto wrongOf = [] {
        int wrong = 0;
        for (int i = 0; i < kCalls; ++i) wrong += firstAddress() != kChosenAddress;
        return std::min(wrong, 100);
      };
      // The parent has called before it splits, so that anything it kept would be shared.
      if (firstAddress() != kChosenAddress) return 1;
      const pid_t child = startProcess(c.split, wrongOf);
      if (child < 0) return 2;
      const int parentWrong = wrongOf();
      int status = 0;
      if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 3;
      if (parentWrong != 0) return 4;
      return WEXITSTATUS(status) == 0 ? 0 : 5;
    });
    ASSERT_FALSE(end.hung) << "a call did not return";
    EXPECT_EQ(end.status, 0) << "1-3: setup; 4: the parent's answers; 5: the child's answers";
  }
}

// A dump answer as a peer would forge it: one hardware link with `address`, then its end.
Bytes forgedAnswer(const nlmsghdr& request, const Bytes& address) {
  const quon_test::MessageHeader answer{RTM_NEWLINK, NLM_F_MULTI, request.nlmsg_seq,
                                        request.nlmsg_pid};
  return Datagram()
      .add(answer, linkBody(3, ARPHRD_ETHER, {attribute(IFLA_ADDRESS, address)}))
      .done(answer)
      .bytes();
}

bool sendToPort(int from, std::uint32_t port, const Bytes& datagram) {
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  return sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(datagram.size());
}

TEST(AdapterAddressInNamespace, AnAnswerFromAnotherSenderIsNotTaken) {
  RUN_INSIDE_FIXTURE();
  // A peer with the right to send to any port (CAP_NET_ADMIN, which the namespace's owner has)
  // answers the request with its own list, of the right sequence and port, before the kernel.
  const int peer = routeSocket(0);
  ASSERT_GE(peer, 0);
  bool forged = false;
  routeHooks.request = [&](int, const nlmsghdr& request) {
    forged = sendToPort(peer, request.nlmsg_pid, forgedAnswer(request, {2, 0, 0, 0, 0, 0x66}));
    return true;
  };
  const std::string address = firstAddress();
  routeHooks.request = nullptr;
  close(peer);
  ASSERT_TRUE(forged) << "the peer could not send: " << std::strerror(errno);
  EXPECT_EQ(address, kChosenAddress);
}

struct SilentKernelCase {
  const char* name;
  bool peerKeepsSending;
};

TEST(AdapterAddressInNamespace, ADumpThatNeverCompletesFailsTheCall) {
  RUN_INSIDE_FIXTURE();
  // The real kernel always answers; here the request never reaches it.
  const SilentKernelCase cases[] = {
      {"the kernel never answers", false},
      {"and a peer keeps the socket busy meanwhile", true},
  };
  for (const SilentKernelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = runInChild(
        [&c] {
          std::atomic<std::uint32_t> port{0};
          std::atomic<bool> calling{true};
          std::thread peer;
          if (c.peerKeepsSending) {
            peer = std::thread([&] {
              const int from = routeSocket(0);
              const Bytes noise = forgedAnswer(nlmsghdr{}, Bytes(6, 0x66));
              while (calling.load()) {
                if (port.load() != 0) sendToPort(from, port.load(), noise);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
              close(from);
            });
          }
          routeHooks.request = [&port](int, const nlmsghdr& request) {
            port = request.nlmsg_pid;
            return false;
          };
          AdapterAddress address;
          const bool read = readFirstAdapterAddress(&address);
          // The identifier of a call that finds no address is empty and writes no line.
          const IdentifierRun run = adapterIdentifier("salt");
          calling = false;
          if (peer.joinable()) peer.join();
          if (read) return 1;
          return run.identifier.empty() && run.output.empty() ? 0 : 2;
        },
        std::chrono::seconds(20));
    ASSERT_FALSE(end.hung) << "the call waited for good";
    EXPECT_EQ(end.status, 0) << "1: an address without an answer; 2: an identifier or a line";
  }
}

// Rewrites each received dump, while `dumps` is above 0, as a kernel whose walk of the links gave
// up after link 11 sends it: that link alone, then an end that carries -EMSGSIZE.
void breakDumpsOff(mmsghdr* messages, int count, int& dumps) {
  for (int i = 0; i < count && dumps > 0; ++i) {
    auto* data = static_cast<std::uint8_t*>(messages[i].msg_hdr.msg_iov[0].iov_base);
    int remaining = static_cast<int>(messages[i].msg_len);
    std::size_t kept = 0;
    for (auto* header = reinterpret_cast<nlmsghdr*>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      bool keep = header->nlmsg_type == NLMSG_DONE;
      if (keep) {
        const int code = -EMSGSIZE;
        std::memcpy(NLMSG_DATA(header), &code, sizeof code);
        --dumps;
      } else if (header->nlmsg_type == RTM_NEWLINK) {
        keep = static_cast<const ifinfomsg*>(NLMSG_DATA(header))->ifi_index == 11;
      }
      if (!keep) continue;
      const std::size_t size = NLMSG_ALIGN(header->nlmsg_len);
      std::memmove(data + kept, header, size);
      kept += size;
    }
    messages[i].msg_len = static_cast<unsigned int>(kept);
  }
}

struct BrokenDumpCase {
  const char* name;
  int brokenDumps;
  const char* address;
};

TEST(AdapterAddressInNamespace, ADumpTheKernelBrokeOffIsAskedAgainThenFailsTheCall) {
  RUN_INSIDE_FIXTURE();
  const BrokenDumpCase cases[] = {
      {"once: the next dump counts, not the one link before the error", 1, kChosenAddress},
      {"a few times in a row", 5, kChosenAddress},
      {"at every dump: no address, as for any dump that never completes", INT_MAX, ""},
  };
  for (const BrokenDumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    int dumps = c.brokenDumps;
    routeHooks.received = [&dumps](mmsghdr* messages, int count) {
      breakDumpsOff(messages, count, dumps);
    };
    const IdentifierRun run = adapterIdentifier("salt");
    routeHooks.received = nullptr;
    EXPECT_EQ(run.output, *c.address ? std::string(c.address) + "\n" : "");
    EXPECT_EQ(run.identifier, composeIdentifier(c.address, "salt"));
  }
}

// Sets the hardware address of link `name` with an ioctl, which takes far less time than a call.
bool setLinkAddress(const char* name, const Bytes& address) {
  const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(request.ifr_hwaddr.sa_data, address.data(), address.size());
  const bool done = ioctl(descriptor, SIOCSIFHWADDR, &request) == 0;
  close(descriptor);
  return done;
}

TEST(AdapterAddressInNamespace, AChangeShowsInTheVeryNextCall) {
  RUN_INSIDE_FIXTURE();
  const Bytes original = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  const Bytes changed = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x60};
  // Back and forth, each call right after the change, on the thread of the calls before and on
  // one that has called once: nothing a call keeps may answer the next.
  const auto alternate = [&] {
    for (int round = 0; round < 20; ++round) {
      ASSERT_TRUE(setLinkAddress("v10", changed));
      ASSERT_EQ(firstAddress(), "0A-1B-2C-3D-4E-60") << "round " << round;
      ASSERT_TRUE(setLinkAddress("v10", original));
      ASSERT_EQ(firstAddress(), kChosenAddress) << "round " << round;
    }
  };
  EXPECT_EQ(firstAddress(), kChosenAddress);
  alternate();
  std::thread([&] {
    EXPECT_EQ(firstAddress(), kChosenAddress);
    alternate();
  }).join();
}

// ---- Many links, still or changing --------------------------------------------------------

struct ManyLinksCase {
  const char* name;
  bool churn;  // a pair above the chosen link added and deleted over and over meanwhile
};

// A loop of the shell that adds and deletes a pair far above the fixture's links, in a process
// group of its own; the pid, or -1.
pid_t startChurn() {
  const pid_t child = fork();
  if (child != 0) return child;
  setpgid(0, 0);
  execl("/bin/sh", "sh", "-c",
        "while :; do ip link add c0 index 9000 type veth peer name c1 index 9001 2>/dev/null;"
        " ip link del c0 2>/dev/null; done",
        static_cast<char*>(nullptr));
  _exit(127);
}

TEST(AdapterAddressInNamespace, ManyLinksComeInManyDatagramsAndChangesAskAgain) {
  RUN_INSIDE_FIXTURE();
  // 600 links more, each message about a kilobyte: a dump of many datagrams.
  ASSERT_EQ(std::system("i=0; while [ $i -lt 300 ]; do"
                        " echo \"link add m$i index $((100 + 2 * i)) type veth"
                        " peer name n$i index $((101 + 2 * i))\"; i=$((i + 1)); done"
                        " | ip -batch -"),
            0);
  const ManyLinksCase cases[] = {
      {"still", false},
      {"a pair added and deleted over and over", true},
  };
  for (const ManyLinksCase& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t churn = c.churn ? startChurn() : 0;
    ASSERT_GE(churn, 0);
    if (c.churn) setpgid(churn, churn);

    const long datagramsBefore = datagramsReceived.load();
    EXPECT_EQ(firstAddress(), kChosenAddress);
    EXPECT_GT(datagramsReceived.load() - datagramsBefore, 2) << "the dump of one call";

    const long interruptedBefore = interruptedDatagrams.load();
    int calls = 0;
    int wrong = 0;
    int failed = 0;
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < stop) {
      const std::string address = firstAddress();
      ++calls;
      failed += address.empty();
      wrong += !address.empty() && address != kChosenAddress;
    }
    const long interrupted = interruptedDatagrams.load() - interruptedBefore;
    if (c.churn) {
      kill(-churn, SIGKILL);
      waitpid(churn, nullptr, 0);
    }
    std::fprintf(stderr, "%s: %d calls, %ld datagrams marked interrupted\n", c.name, calls,
                 interrupted);
    EXPECT_EQ(wrong, 0) << "a call gave another link's address";
    EXPECT_EQ(failed, 0) << "a call gave no address";
    if (c.churn) {
      EXPECT_GT(interrupted, 0) << "the changes never disturbed a dump: nothing was asked again";
    } else {
      EXPECT_EQ(interrupted, 0);
    }
  }
}

}  // namespace
