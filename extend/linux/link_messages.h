// The kernel's links read from rtnetlink link messages, and which of them is the first adapter.
//
// Pure functions (link_messages_linux.cc), kept apart from the socket in adapter_address_linux.cc
// so that the parsing and the choice can be checked, and fuzzed, without a kernel.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "../hardware_values.h"

// The longest hardware address the kernel gives a link (its MAX_ADDR_LEN).
constexpr std::size_t kLinkAddressCapacity = 32;

// The longest bus name kept, with its NUL ("pci", "usb", "virtio", "platform"...); a longer one
// is cut, and only the description shows it.
constexpr std::size_t kBusNameCapacity = 24;

// A link's name with its NUL (the kernel's IFNAMSIZ).
constexpr std::size_t kLinkNameCapacity = 16;

// The longest parent device name kept; bus addresses ("0000:03:00.0", "1-1.2:1.0", "virtio2")
// are far shorter, and a longer one is compared by its first bytes.
constexpr std::size_t kParentNameCapacity = 48;

// One network interface as the kernel describes it; a plain value, so that reading a dump
// allocates nothing per link.
struct LinkDescription {
  std::uint32_t index = 0;
  char name[kLinkNameCapacity] = {};  // IFLA_IFNAME, NUL-terminated; empty when not given
  std::uint16_t hardwareType = 0;     // ARPHRD_*
  bool hasKind = false;               // the kernel names a link kind (veth, bridge, ifb, tun...)
  std::uint16_t addressLength = 0;    // of IFLA_ADDRESS as given, of any length
  std::uint8_t address[kLinkAddressCapacity] = {};  // its first bytes, up to the capacity
  std::uint16_t permanentAddressLength = 0;         // of IFLA_PERM_ADDRESS; 0 when not given
  std::uint8_t permanentAddress[kLinkAddressCapacity] = {};
  bool onUsb = false;  // the parent device's bus (IFLA_PARENT_DEV_BUS_NAME) is "usb"
  char parentBus[kBusNameCapacity] = {};  // that bus's name, NUL-terminated; empty when not given
  std::uint8_t parentNameLength = 0;      // of IFLA_PARENT_DEV_NAME up to its NUL; 0 when not given
  char parentName[kParentNameCapacity] = {};
};

// Reads the RTM_NEWLINK `message` (whose nlmsg_len bytes are readable) into `*link`; false when
// it is another type or malformed.
bool readLinkMessage(const nlmsghdr* message, LinkDescription* link);

// Where a dump stands after one of its datagrams.
enum class DumpDatagram {
  partial,    // more datagrams follow
  done,       // the dump's end: its links are all there
  brokenOff,  // the dump's end carries an error: links may be missing, the dump may be asked again
  failed,     // an error answer or a message that cannot be read
};

// Appends the links of the dump datagram `data` (`length` bytes, 4-byte aligned) that answer
// request `sequence` of netlink port `port` to `*links`, and sets `*disturbed` when the kernel
// marks one as interrupted by a change; `done` once the dump's end is read, `brokenOff` for an
// end that carries a negative error, `failed` on an error answer, a malformed link message or a
// datagram cut inside a message.
DumpDatagram readDumpDatagram(const std::uint8_t* data, std::size_t length, std::uint32_t sequence,
                              std::uint32_t port, std::vector<LinkDescription>* links,
                              bool* disturbed);

// Negative, zero or positive as device name `a` sorts before, with or after `b`: runs of decimal
// digits by their value, leading zeros aside ("virtio2" before "virtio10"), other bytes as
// unsigned values; a strict weak order, in which names that differ only in leading zeros tie.
int compareDeviceNames(std::string_view a, std::string_view b);

// Whether `a` comes before `b` in adapter order: links backed by hardware first, and among them
// those not on USB, then those with a parent device in the order of its name (numbers within it
// compared as numbers), then the rest; within each group, and among the links of a kind of their
// own (veth, bridge, ifb...) that follow, ascending interface index.
bool precedesInAdapterOrder(const LinkDescription& a, const LinkDescription& b);

// Copies into `*address` the address of the first Ethernet-like link of `links` in adapter
// order whose current address has 6 bytes: for a hardware link its permanent address when the
// kernel gives one of 6 bytes that is not all zero, else the current one. False when no link has
// such an address.
bool firstAdapterAddress(const std::vector<LinkDescription>& links, AdapterAddress* address);

// What the kernel tells of a link by other means than its link message, for the kernels whose
// messages lack the attributes the adapter order rests on: IFLA_PERM_ADDRESS (sent from Linux
// 5.6 on) and IFLA_PARENT_DEV_NAME / IFLA_PARENT_DEV_BUS_NAME (from 5.14 on). Each fills in the
// fields of `*link` that its attributes would have given, or leaves them as they are.
class LinkFallbacks {
 public:
  // The parent device's name and whether its bus is USB.
  virtual void findParentDevice(LinkDescription* link) = 0;
  // The permanent address.
  virtual void findPermanentAddress(LinkDescription* link) = 0;

 protected:
  ~LinkFallbacks() = default;
};

// The first adapter of `links` as firstAdapterAddress finds it, after asking `fallbacks` for
// what the messages lack, so that one machine gives the same adapter and address on every
// kernel: the parent device of each hardware link with an adapter address that has none, and the
// permanent address of the first of them only, since the order does not depend on it. Links of a
// kind, and links whose messages carried the attribute, cost nothing. Null when no link has an
// adapter address.
const LinkDescription* firstAdapter(std::vector<LinkDescription>& links, LinkFallbacks& fallbacks);

// What the choice of `link` as the first adapter rested on, and its adapter address.
AdapterChoice choiceOf(const LinkDescription& link);

// Stores `name` as `*link`'s parent device (its first kParentNameCapacity bytes) on bus `bus`.
void setParentDevice(std::string_view name, std::string_view bus, LinkDescription* link);
