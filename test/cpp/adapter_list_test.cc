// GetAdaptersAddresses over the kernel's link list: reading link messages, the adapter order,
// the caller's block, and the real call, on this machine and in namespaces with chosen links;
// and the socket each call opens, against a host that closes, reuses and swaps descriptors,
// closed standard descriptors, threads that change namespace, fork and raw clone, a sender that
// is not the kernel and a kernel that never answers.
//
// The namespace tests run this program again inside `unshare -rn`, after building veth pairs
// and a tun device with chosen indexes and addresses; the inner run does the checks.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device_identifiers.h"
#include "linux/link_table.h"
#include "unavailable.h"

// What the module's netlink traffic meets in this program: the sendto and bind below take the C
// library's place for the whole program, and a thread that sets a hook sees its own calls' requests
// and sockets first. A hook runs with the hooks of its thread set aside, so that it can send too.
struct RouteHooks {
  // Given each netlink request before it leaves; false withholds it (the kernel never hears it).
  std::function<bool(int descriptor, const nlmsghdr& request)> request;
  // Given the descriptor of each netlink socket once it is bound.
  std::function<void(int descriptor)> bound;
};
thread_local RouteHooks routeHooks;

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

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kRecordSize = sizeof(IP_ADAPTER_ADDRESSES);

// ---- Reading link messages ----------------------------------------------------------------

Bytes attribute(std::uint16_t type, const Bytes& payload) {
  rtattr header{};
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
  header.rta_type = type;
  Bytes bytes(reinterpret_cast<const std::uint8_t*>(&header),
              reinterpret_cast<const std::uint8_t*>(&header) + sizeof header);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  bytes.resize(RTA_ALIGN(bytes.size()));
  return bytes;
}

Bytes text(const char* value) {
  return Bytes(value, value + std::strlen(value) + 1);
}

Bytes nest(std::uint16_t type, const std::vector<Bytes>& parts) {
  Bytes payload;
  for (const Bytes& part : parts) payload.insert(payload.end(), part.begin(), part.end());
  return attribute(type, payload);
}

// A netlink message in word-aligned storage, as the kernel delivers it.
struct Message {
  std::vector<std::uint32_t> words;
  const nlmsghdr* header() const { return reinterpret_cast<const nlmsghdr*>(words.data()); }
};

// A link message; `cut` bytes are taken off the end of what nlmsg_len claims.
Message linkMessage(std::uint16_t messageType, int index, std::uint16_t hardwareType,
                    const std::vector<Bytes>& attributes, std::size_t cut = 0) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  info.ifi_type = hardwareType;
  Bytes body(reinterpret_cast<const std::uint8_t*>(&info),
             reinterpret_cast<const std::uint8_t*>(&info) + sizeof info);
  for (const Bytes& part : attributes) body.insert(body.end(), part.begin(), part.end());

  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()) - cut);
  header.nlmsg_type = messageType;
  Message message;
  message.words.resize((NLMSG_LENGTH(body.size()) + 3) / 4);
  auto* bytes = reinterpret_cast<std::uint8_t*>(message.words.data());
  std::memcpy(bytes, &header, sizeof header);
  std::memcpy(bytes + NLMSG_HDRLEN, body.data(), body.size());
  return message;
}

const Bytes kEth0Address = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01};

struct MessageCase {
  const char* name;
  Message message;
  bool accepted;
  std::uint16_t hardwareType;
  bool hasKind;
  Bytes address;
};

// The address bytes `link` keeps.
Bytes keptAddress(const LinkDescription& link) {
  return Bytes(link.address,
               link.address + std::min<std::size_t>(link.addressLength, kLinkAddressCapacity));
}

TEST(LinkMessage, ReadsIndexTypeAddressAndKind) {
  const Bytes infinibandAddress(20, 0x5A);
  Bytes overlongAddress(40);
  for (std::size_t i = 0; i < overlongAddress.size(); ++i) {
    overlongAddress[i] = static_cast<std::uint8_t>(i + 1);
  }
  // rta_len 2: shorter than the attribute header itself.
  const Bytes undersizedAttribute = {2, 0, IFLA_MTU, 0};
  const MessageCase cases[] = {
      {"a hardware port",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_IFNAME, text("eth0")), attribute(IFLA_ADDRESS, kEth0Address),
                    attribute(IFLA_BROADCAST, Bytes(6, 0xff))}),
       true, ARPHRD_ETHER, false, kEth0Address},
      {"a veth names its kind",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_ADDRESS, kEth0Address),
                    nest(IFLA_LINKINFO,
                         {attribute(IFLA_INFO_KIND, text("veth")), nest(IFLA_INFO_DATA, {})})}),
       true, ARPHRD_ETHER, true, kEth0Address},
      {"a hardware port in a bridge carries only its port's kind",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_ADDRESS, kEth0Address),
                    nest(IFLA_LINKINFO, {attribute(IFLA_INFO_SLAVE_KIND, text("bridge")),
                                         nest(IFLA_INFO_SLAVE_DATA, {})})}),
       true, ARPHRD_ETHER, false, kEth0Address},
      {"a veth in a bridge",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {nest(IFLA_LINKINFO, {attribute(IFLA_INFO_SLAVE_KIND, text("bridge")),
                                         attribute(IFLA_INFO_KIND, text("veth"))}),
                    attribute(IFLA_ADDRESS, kEth0Address)}),
       true, ARPHRD_ETHER, true, kEth0Address},
      {"a link information nest flagged as nested",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {nest(IFLA_LINKINFO | NLA_F_NESTED, {attribute(IFLA_INFO_KIND, text("vlan"))})}),
       true,
       ARPHRD_ETHER,
       true,
       {}},
      {"an empty kind is no kind",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {nest(IFLA_LINKINFO, {attribute(IFLA_INFO_KIND, text(""))})}),
       true,
       ARPHRD_ETHER,
       false,
       {}},
      {"a 20-byte address kept whole",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_INFINIBAND, {attribute(IFLA_ADDRESS, infinibandAddress)}),
       true, ARPHRD_INFINIBAND, false, infinibandAddress},
      {"an address longer than any link's: its length, and the bytes that fit",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER, {attribute(IFLA_ADDRESS, overlongAddress)}), true,
       ARPHRD_ETHER, false, overlongAddress},
      {"the last attribute ends the message without its padding",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_ADDRESS, kEth0Address), attribute(IFLA_CARRIER, {1})}, 3),
       true, ARPHRD_ETHER, false, kEth0Address},
      {"another message type", linkMessage(RTM_NEWADDR, 4, ARPHRD_ETHER, {}), false, 0, false, {}},
      {"too short for the link header",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER, {}, sizeof(ifinfomsg) - 4),
       false,
       0,
       false,
       {}},
      {"an attribute cut by the end of the message",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER, {attribute(IFLA_ADDRESS, kEth0Address)}, 4),
       false,
       0,
       false,
       {}},
      {"an attribute shorter than its header",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_ADDRESS, kEth0Address), undersizedAttribute,
                    attribute(IFLA_MTU, Bytes(4, 0))}),
       false,
       0,
       false,
       {}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkDescription link;
    link.index = 99;
    ASSERT_EQ(readLinkMessage(c.message.header(), &link), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(link.index, 99u) << "a rejected message must leave the link alone";
      continue;
    }
    EXPECT_EQ(link.index, 4u);
    EXPECT_EQ(link.hardwareType, c.hardwareType);
    EXPECT_EQ(link.hasKind, c.hasKind);
    EXPECT_EQ(link.addressLength, c.address.size());
    const std::size_t kept = std::min(c.address.size(), kLinkAddressCapacity);
    EXPECT_EQ(keptAddress(link), Bytes(c.address.begin(), c.address.begin() + kept));
  }
}

// ---- Order and block ----------------------------------------------------------------------

LinkDescription link(std::uint32_t index, std::uint16_t type, bool hasKind, Bytes address) {
  LinkDescription description;
  description.index = index;
  description.hardwareType = type;
  description.hasKind = hasKind;
  description.addressLength = static_cast<std::uint16_t>(address.size());
  std::copy_n(address.begin(), std::min(address.size(), kLinkAddressCapacity), description.address);
  return description;
}

struct Record {
  DWORD index;
  DWORD type;
  Bytes address;
  bool operator==(const Record& other) const {
    return index == other.index && type == other.type && address == other.address;
  }
};

std::ostream& operator<<(std::ostream& out, const Record& record) {
  out << "{index " << record.index << ", type " << record.type << ", address";
  for (std::uint8_t byte : record.address) out << ' ' << static_cast<int>(byte);
  return out << '}';
}

// Walks the chain from the start of `block`, checking that each record is the next one in the
// block and fully formed, and returns what the records say.
std::vector<Record> readChain(const std::uint8_t* block, std::size_t size) {
  std::vector<Record> records;
  const auto* first = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(block);
  for (const IP_ADAPTER_ADDRESSES* record = first; record; record = record->Next) {
    const std::size_t i = records.size();
    EXPECT_EQ(record, first + i) << "records follow each other from the start of the block";
    EXPECT_LE((i + 1) * kRecordSize, size) << "record " << i << " past the block";
    if (record != first + i || (i + 1) * kRecordSize > size) break;
    EXPECT_EQ(record->Length, kRecordSize);
    EXPECT_LE(record->PhysicalAddressLength, 6u);
    const DWORD length = std::min<DWORD>(record->PhysicalAddressLength, 6);
    for (DWORD k = length; k < MAX_ADAPTER_ADDRESS_LENGTH; ++k) {
      EXPECT_EQ(record->PhysicalAddress[k], 0) << "unused address byte " << k;
    }
    records.push_back({record->IfIndex, record->IfType,
                       Bytes(record->PhysicalAddress, record->PhysicalAddress + length)});
  }
  return records;
}

const Bytes kLoopbackAddress(6, 0);
const Bytes kIfb0Address = {0x06, 0x96, 0x17, 0x4e, 0xc3, 0xee};
const Bytes kIfb1Address = {0x36, 0x54, 0x5e, 0x9d, 0x85, 0xea};

struct OrderCase {
  const char* name;
  std::vector<LinkDescription> links;  // as the kernel lists them
  std::vector<Record> records;
};

TEST(AdapterBlock, ListsHardwareFirstThenTheRestEachByIndex) {
  const OrderCase cases[] = {
      {"hardware ahead of virtual links at lower indexes",
       {link(1, ARPHRD_LOOPBACK, false, kLoopbackAddress),
        link(2, ARPHRD_ETHER, true, kIfb0Address), link(3, ARPHRD_ETHER, true, kIfb1Address),
        link(4, ARPHRD_ETHER, false, kEth0Address)},
       {{1, IF_TYPE_SOFTWARE_LOOPBACK, {}},
        {4, IF_TYPE_ETHERNET_CSMACD, kEth0Address},
        {2, IF_TYPE_ETHERNET_CSMACD, kIfb0Address},
        {3, IF_TYPE_ETHERNET_CSMACD, kIfb1Address}}},
      {"each group by index, whatever the kernel's order",
       {link(20, ARPHRD_ETHER, true, Bytes(6, 20)), link(7, ARPHRD_ETHER, false, Bytes(6, 7)),
        link(10, ARPHRD_ETHER, true, Bytes(6, 10)), link(5, ARPHRD_ETHER, false, Bytes(6, 5))},
       {{5, IF_TYPE_ETHERNET_CSMACD, Bytes(6, 5)},
        {7, IF_TYPE_ETHERNET_CSMACD, Bytes(6, 7)},
        {10, IF_TYPE_ETHERNET_CSMACD, Bytes(6, 10)},
        {20, IF_TYPE_ETHERNET_CSMACD, Bytes(6, 20)}}},
      {"loopback alone, without its all-zero address",
       {link(1, ARPHRD_LOOPBACK, false, kLoopbackAddress)},
       {{1, IF_TYPE_SOFTWARE_LOOPBACK, {}}}},
      {"links that are not Ethernet-like have no address",
       {link(2, ARPHRD_NONE, true, {}), link(3, ARPHRD_TUNNEL, true, {10, 0, 0, 1}),
        link(4, ARPHRD_INFINIBAND, false, Bytes(20, 0x5A)), link(5, ARPHRD_SIT, true, Bytes(6, 1)),
        link(6, ARPHRD_PPP, true, {}), link(7, ARPHRD_IEEE80211_RADIOTAP, false, Bytes(6, 7))},
       {{4, IF_TYPE_OTHER, {}},
        {7, IF_TYPE_OTHER, {}},
        {2, IF_TYPE_OTHER, {}},
        {3, IF_TYPE_OTHER, {}},
        {5, IF_TYPE_OTHER, {}},
        {6, IF_TYPE_OTHER, {}}}},
      {"Ethernet-like links give only a 6-byte address",
       {link(3, ARPHRD_IEEE802, false, Bytes(6, 3)), link(4, ARPHRD_ETHER, false, {}),
        link(5, ARPHRD_ETHER, false, Bytes(8, 5))},
       {{3, IF_TYPE_ETHERNET_CSMACD, Bytes(6, 3)},
        {4, IF_TYPE_ETHERNET_CSMACD, {}},
        {5, IF_TYPE_ETHERNET_CSMACD, {}}}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IP_ADAPTER_ADDRESSES> storage(c.links.size() + 2);
    ULONG size = static_cast<ULONG>(storage.size() * kRecordSize);
    ASSERT_EQ(fillAdapterBlock(c.links, storage.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(readChain(reinterpret_cast<const std::uint8_t*>(storage.data()), size), c.records);
  }
}

struct SizeCase {
  const char* name;
  bool noBlock;
  long sizeOverNeeded;  // the caller's size minus the size needed
  ULONG result;
};

TEST(AdapterBlock, FillsTheBlockOnlyWhenEverythingFits) {
  const std::vector<LinkDescription> links = {link(1, ARPHRD_LOOPBACK, false, kLoopbackAddress),
                                              link(4, ARPHRD_ETHER, false, kEth0Address),
                                              link(2, ARPHRD_ETHER, true, kIfb0Address)};
  const ULONG needed = static_cast<ULONG>(links.size() * kRecordSize);
  const SizeCase cases[] = {
      {"no room", false, -static_cast<long>(needed), ERROR_BUFFER_OVERFLOW},
      {"one byte less than needed", false, -1, ERROR_BUFFER_OVERFLOW},
      {"exactly the size needed", false, 0, ERROR_SUCCESS},
      {"more than needed", false, 100, ERROR_SUCCESS},
      {"no block", true, 100, ERROR_BUFFER_OVERFLOW},
  };
  constexpr std::uint8_t kUntouched = 0xAB;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(IP_ADAPTER_ADDRESSES) std::uint8_t bytes[1024];
    std::memset(bytes, kUntouched, sizeof bytes);
    const ULONG given = static_cast<ULONG>(static_cast<long>(needed) + c.sizeOverNeeded);
    ULONG size = given;
    auto* block = c.noBlock ? nullptr : reinterpret_cast<PIP_ADAPTER_ADDRESSES>(bytes);

    ASSERT_EQ(fillAdapterBlock(links, block, &size), c.result);
    const std::size_t written = c.result == ERROR_SUCCESS ? needed : 0;
    if (c.result == ERROR_BUFFER_OVERFLOW) {
      EXPECT_EQ(size, needed) << "the exact size needed";
    } else {
      EXPECT_EQ(readChain(bytes, given).size(), links.size());
    }
    for (std::size_t i = written; i < sizeof bytes; ++i) {
      ASSERT_EQ(bytes[i], kUntouched) << "byte " << i << " written beyond the records";
    }
  }
}

TEST(AdapterBlock, NoLinkIsNoData) {
  IP_ADAPTER_ADDRESSES record{};
  ULONG size = sizeof record;
  EXPECT_EQ(fillAdapterBlock({}, &record, &size), ERROR_NO_DATA);
}

// ---- The real call ------------------------------------------------------------------------

// Lists every adapter of the current network namespace with the usual two calls.
std::vector<Record> listAdapters(ULONG* neededSize) {
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % kRecordSize, 0u);
  *neededSize = size;
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size]);
  const ULONG result = GetAdaptersAddresses(
      AF_UNSPEC, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(block.get()), &size);
  EXPECT_EQ(result, ERROR_SUCCESS);
  if (result != ERROR_SUCCESS) return {};
  std::vector<Record> records = readChain(block.get(), size);
  EXPECT_EQ(records.size() * kRecordSize, *neededSize) << "every record of the size reported";
  return records;
}

std::string readFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::string colonAddress(const Bytes& address) {
  std::string textForm;
  for (std::uint8_t byte : address) {
    char pair[4];
    std::snprintf(pair, sizeof pair, textForm.empty() ? "%02x" : ":%02x", byte);
    textForm += pair;
  }
  return textForm;
}

bool pathExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

TEST(AdapterListOnThisMachine, ListsEveryInterfaceHardwareFirst) {
  ULONG needed = 0;
  const std::vector<Record> records = listAdapters(&needed);
  ASSERT_FALSE(records.empty());

  // sysfs, for this namespace: every interface by index, up or down.
  std::map<DWORD, std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir("/sys/class/net"), closedir);
  ASSERT_TRUE(directory) << "no /sys/class/net to compare with";
  while (const dirent* entry = readdir(directory.get())) {
    const std::string name = entry->d_name;
    const std::string index = readFirstLine("/sys/class/net/" + name + "/ifindex");
    if (!index.empty()) names[static_cast<DWORD>(std::stoul(index))] = name;
  }
  std::set<DWORD> listed;
  for (const Record& record : records) listed.insert(record.index);
  std::set<DWORD> present;
  for (const auto& entry : names) present.insert(entry.first);
  EXPECT_EQ(listed, present);
  EXPECT_EQ(listed.size(), records.size()) << "each interface once";

  bool virtualSeen = false;
  for (const Record& record : records) {
    const std::string path = "/sys/class/net/" + names[record.index];
    SCOPED_TRACE(path);
    if (names[record.index] == "lo") {
      EXPECT_EQ(record.type, IF_TYPE_SOFTWARE_LOOPBACK);
      EXPECT_TRUE(record.address.empty());
      continue;
    }
    if (record.address.size() == 6) {
      EXPECT_EQ(colonAddress(record.address), readFirstLine(path + "/address"));
    }
    if (pathExists(path + "/device")) {
      EXPECT_FALSE(virtualSeen) << "an interface backed by a device after a virtual one";
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) && std::strstr(resolved, "/devices/virtual/")) {
      virtualSeen = true;
    }
  }
}

struct ArgumentCase {
  const char* name;
  ULONG family;
  bool sizePointer;
  ULONG result;
};

TEST(AdapterListOnThisMachine, AnswersBadArgumentsAsWindowsDoes) {
  const ArgumentCase cases[] = {
      {"no size pointer", AF_UNSPEC, false, ERROR_INVALID_PARAMETER},
      {"an unknown family", AF_NETLINK, true, ERROR_INVALID_PARAMETER},
      {"IPv4 only, no block", AF_INET, true, ERROR_BUFFER_OVERFLOW},
      {"IPv6 only, no block", AF_INET6, true, ERROR_BUFFER_OVERFLOW},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(c.family, 0, nullptr, nullptr, c.sizePointer ? &size : nullptr),
              c.result);
  }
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

std::string shellQuoted(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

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

Record ethernet(DWORD index, Bytes address) {
  return {index, IF_TYPE_ETHERNET_CSMACD, address};
}

TEST(AdapterListInNamespace, ListsEveryLinkUpOrDownByIndex) {
  RUN_INSIDE_FIXTURE();
  ULONG needed = 0;
  const std::vector<Record> expected = {
      {1, IF_TYPE_SOFTWARE_LOOPBACK, {}},
      {2, IF_TYPE_OTHER, {}},
      ethernet(10, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}),
      ethernet(11, {2, 0, 0, 0, 0, 0x11}),
      ethernet(12, {2, 0, 0, 0, 0, 0x12}),
      ethernet(13, {2, 0, 0, 0, 0, 0x13}),
      ethernet(14, {2, 0, 0, 0, 0, 0x14}),
      ethernet(15, {2, 0, 0, 0, 0, 0x15}),
      ethernet(16, {2, 0, 0, 0, 0, 0x16}),
      ethernet(20, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}),
      ethernet(30, {2, 0, 0, 0, 0, 0x30}),
      ethernet(40, {2, 0, 0, 0, 0, 0x40}),
  };
  EXPECT_EQ(listAdapters(&needed), expected);
}

TEST(AdapterListInNamespace, IdentifierComesFromTheLowestIndexedEthernetLink) {
  RUN_INSIDE_FIXTURE();
  // The fixture outgrows the first block, so the enumeration needs its second block.
  ULONG size = kFirstAdapterBlockSize;
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size]);
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                 reinterpret_cast<PIP_ADAPTER_ADDRESSES>(block.get()), &size),
            ERROR_BUFFER_OVERFLOW);
  EXPECT_GT(size, kFirstAdapterBlockSize);

  testing::internal::CaptureStdout();
  const std::string identifier = computeAdapterIdentifier("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0A-1B-2C-3D-4E-5F\n");
  EXPECT_EQ(identifier, "260e500dcdf99e6ddd6509c116039283");
}

TEST(AdapterListInNamespace, EveryCallSeesTheLinksOfThatMoment) {
  RUN_INSIDE_FIXTURE();
  EXPECT_EQ(readAdapterAddress(), "0A-1B-2C-3D-4E-5F");
  ASSERT_EQ(std::system("ip link add v5 index 5 address 00:11:22:33:44:55 type veth"
                        " peer name v6 index 6 address 02:00:00:00:00:06"),
            0);
  EXPECT_EQ(readAdapterAddress(), "00-11-22-33-44-55");
  ASSERT_EQ(std::system("ip link del v5"), 0);
  EXPECT_EQ(readAdapterAddress(), "0A-1B-2C-3D-4E-5F");
}

// ---- One socket per call, against a host that does what it likes with descriptors ---------

constexpr char kChosenAddress[] = "0A-1B-2C-3D-4E-5F";
// The first adapter of the second namespace the tests below make, and the link command for it.
constexpr char kOtherAddress[] = "02-00-00-00-00-77";
constexpr char kOtherLinks[] =
    "ip link add w10 index 10 address 02:00:00:00:00:77 type veth"
    " peer name w11 index 11 address 02:00:00:00:00:78";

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

// Runs `body` on a thread of its own, which starts with no list held from an earlier call.
void onNewThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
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

TEST(AdapterListInNamespace, NoDescriptorOutlivesACall) {
  RUN_INSIDE_FIXTURE();
  const std::set<int> before = openDescriptors();
  const std::vector<int> bound =
      boundByCalls([] { EXPECT_EQ(readAdapterAddress(), kChosenAddress); });
  EXPECT_EQ(bound.size(), 1u) << "one socket for the enumeration's two calls";
  EXPECT_EQ(openDescriptors(), before) << "a socket left open after the call";

  // Threads calling at once, each a socket per call, every answer its own.
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  int wrong[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < kCalls; ++i) wrong[t] += readAdapterAddress() != kChosenAddress;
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

TEST(AdapterListInNamespace, AHostFileAtTheNumberASocketHadIsLeftAlone) {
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
    const std::vector<int> bound = boundByCalls([] { readAdapterAddress(); });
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

    EXPECT_EQ(readAdapterAddress(), kChosenAddress);
    EXPECT_EQ(readAdapterAddress(), kChosenAddress);
    EXPECT_EQ(inodeOf(number), hostInode) << "the host's file is no longer at its number";
    EXPECT_FALSE(c.touched(number)) << "the host's file saw the module's traffic";
    close(number);
    if (peer >= 0) close(peer);
  }
}

TEST(AdapterListInNamespace, AThreadReadsTheNamespaceItIsInNow) {
  RUN_INSIDE_FIXTURE();
  // Each thread calls once before it moves, so that anything kept from that call would show.
  std::string moved;
  std::string joined;
  pid_t movedThread = 0;
  std::promise<void> namespaceReady;
  std::promise<void> namespaceJoined;
  std::thread first([&] {
    EXPECT_EQ(readAdapterAddress(), kChosenAddress);
    movedThread = static_cast<pid_t>(syscall(SYS_gettid));
    const bool made = unshare(CLONE_NEWNET) == 0 && std::system(kOtherLinks) == 0;
    namespaceReady.set_value();
    ASSERT_TRUE(made) << "a network namespace for the thread: " << std::strerror(errno);
    moved = readAdapterAddress();
    // Its namespace is found through it: it stays until the second thread has joined.
    namespaceJoined.get_future().wait();
  });
  std::thread second([&] {
    EXPECT_EQ(readAdapterAddress(), kChosenAddress);
    namespaceReady.get_future().wait();
    const std::string path = "/proc/self/task/" + std::to_string(movedThread) + "/ns/net";
    const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    namespaceJoined.set_value();
    ASSERT_GE(target, 0) << path;
    ASSERT_EQ(setns(target, CLONE_NEWNET), 0) << std::strerror(errno);
    close(target);
    joined = readAdapterAddress();
  });
  first.join();
  second.join();
  EXPECT_EQ(moved, kOtherAddress) << "the thread that made a namespace of its own";
  EXPECT_EQ(joined, kOtherAddress) << "the thread that joined it";
  EXPECT_EQ(readAdapterAddress(), kChosenAddress) << "the thread that stayed";
}

TEST(AdapterListInNamespace, ASocketSwappedOutDuringACallNeverGivesAnotherNamespacesList) {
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
      const std::string address = readAdapterAddress();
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

TEST(AdapterListInNamespace, NoSocketSitsAtAStandardDescriptorAHostClosed) {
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
      // The lines of the address call go where fd 1 leads: nowhere while it is closed.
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

TEST(AdapterListInNamespace, AParentAndItsChildCallAtOnce) {
  RUN_INSIDE_FIXTURE();
  const SplitCase cases[] = {{"fork", Split::fork}, {"a raw clone", Split::rawClone}};
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = runInChild([&c] {
      constexpr int kCalls = 2000;
      const auto wrongOf = [] {
        int wrong = 0;
        for (int i = 0; i < kCalls; ++i) wrong += readAdapterAddress() != kChosenAddress;
        return std::min(wrong, 100);
      };
      // The parent has called before it splits, so that anything it kept would be shared.
      if (readAdapterAddress() != kChosenAddress) return 1;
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
  const Message forged =
      linkMessage(RTM_NEWLINK, 3, ARPHRD_ETHER, {attribute(IFLA_ADDRESS, address)});
  Bytes datagram(
      reinterpret_cast<const std::uint8_t*>(forged.words.data()),
      reinterpret_cast<const std::uint8_t*>(forged.words.data()) + forged.header()->nlmsg_len);
  datagram.resize(NLMSG_ALIGN(datagram.size()));
  nlmsghdr done{};
  done.nlmsg_len = NLMSG_LENGTH(sizeof(int));
  done.nlmsg_type = NLMSG_DONE;
  done.nlmsg_flags = NLM_F_MULTI;
  const std::size_t doneAt = datagram.size();
  datagram.resize(doneAt + NLMSG_ALIGN(done.nlmsg_len));
  std::memcpy(datagram.data() + doneAt, &done, sizeof done);
  for (std::size_t at : {std::size_t{0}, doneAt}) {
    auto* header = reinterpret_cast<nlmsghdr*>(datagram.data() + at);
    header->nlmsg_flags = NLM_F_MULTI;
    header->nlmsg_seq = request.nlmsg_seq;
    header->nlmsg_pid = request.nlmsg_pid;
  }
  return datagram;
}

bool sendToPort(int from, std::uint32_t port, const Bytes& datagram) {
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  return sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(datagram.size());
}

TEST(AdapterListInNamespace, AnAnswerFromAnotherSenderIsNotTaken) {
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
  const std::string address = readAdapterAddress();
  routeHooks.request = nullptr;
  close(peer);
  ASSERT_TRUE(forged) << "the peer could not send: " << std::strerror(errno);
  EXPECT_EQ(address, kChosenAddress);
}

struct SilentKernelCase {
  const char* name;
  bool peerKeepsSending;
};

TEST(AdapterListInNamespace, ADumpThatNeverCompletesFailsTheEnumeration) {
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
          ULONG size = 0;
          const ULONG result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
          calling = false;
          if (peer.joinable()) peer.join();
          return result == ERROR_GEN_FAILURE ? 0 : 1;
        },
        std::chrono::seconds(20));
    ASSERT_FALSE(end.hung) << "the enumeration waited for good";
    EXPECT_EQ(end.status, 0) << "an enumeration without an answer did not fail";
  }
}

// Sets the hardware address of link `name` with an ioctl, which takes far less time than the
// bound within which one call's list may answer the next.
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

// The address the block of one GetAdaptersAddresses call gives link 10, the fixture's chosen one.
Bytes addressOfLinkTen(ULONG size) {
  std::vector<IP_ADAPTER_ADDRESSES> block(size / kRecordSize + 1);
  size = static_cast<ULONG>(block.size() * kRecordSize);
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, block.data(), &size), ERROR_SUCCESS);
  for (const Record& record :
       readChain(reinterpret_cast<const std::uint8_t*>(block.data()), size)) {
    if (record.index == 10) return record.address;
  }
  return {};
}

TEST(AdapterListInNamespace, AChangeShowsInTheVeryNextCall) {
  RUN_INSIDE_FIXTURE();
  const Bytes original = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  const Bytes changed = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x60};
  EXPECT_EQ(readAdapterAddress(), kChosenAddress);
  ASSERT_TRUE(setLinkAddress("v10", changed));
  EXPECT_EQ(readAdapterAddress(), "0A-1B-2C-3D-4E-60");

  // A sizing call with no filling call after it leaves its list behind; the next enumeration
  // still reads what is there now.
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
  ASSERT_TRUE(setLinkAddress("v10", original));
  EXPECT_EQ(readAdapterAddress(), kChosenAddress);

  // A list answers only a call that comes soon after it was read... (A new thread has no list
  // left from before, so that its sizing call reads one.)
  onNewThread([&] {
    ULONG needed = 0;
    ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &needed), ERROR_BUFFER_OVERFLOW);
    ASSERT_TRUE(setLinkAddress("v10", changed));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(addressOfLinkTen(needed), changed) << "a list that answered a call long after";
  });

  // ...and only one call.
  onNewThread([&] {
    ULONG needed = 0;
    ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &needed), ERROR_BUFFER_OVERFLOW);
    ASSERT_TRUE(setLinkAddress("v10", original));
    addressOfLinkTen(needed);
    EXPECT_EQ(addressOfLinkTen(needed), original) << "a list that answered two calls";
  });
}

}  // namespace
