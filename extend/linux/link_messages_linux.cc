// The kernel's link messages read into link descriptions, and the first adapter among them.
//
// Pure functions, apart from the socket in adapter_address_linux.cc, so that the parsing and the
// choice can be tested and fuzzed without a kernel.
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "link_messages.h"

namespace {

constexpr std::size_t kEthernetAddressLength = 6;
std::string_view parentNameOf(const LinkDescription& link) {
  return {link.parentName, link.parentNameLength};
}

// Loopback has an all-zero Ethernet address, tunnels, tun and InfiniBand other forms: only an
// Ethernet-like link's six bytes make an adapter address.
bool hasAdapterAddress(const LinkDescription& link) {
  return (link.hardwareType == ARPHRD_ETHER || link.hardwareType == ARPHRD_IEEE802) &&
         link.addressLength == kEthernetAddressLength;
}

// A hardware link's permanent address survives what changes the current one: a randomised Wi-Fi
// address per network, and a bond that writes its first slave's address on every slave.
bool permanentAddressCounts(const LinkDescription& link) {
  return !link.hasKind && link.permanentAddressLength == kEthernetAddressLength &&
         std::any_of(link.permanentAddress, link.permanentAddress + kEthernetAddressLength,
                     [](std::uint8_t byte) { return byte != 0; });
}

// The adapter address of `link`: its permanent address where that counts, else its current one.
void copyAdapterAddress(const LinkDescription& link, AdapterAddress* address) {
  std::memcpy(address->data(), permanentAddressCounts(link) ? link.permanentAddress : link.address,
              address->size());
}

// Whether the IFLA_LINKINFO nest at `info` names a kind. A hardware port enslaved to a bridge or
// bond carries IFLA_LINKINFO too, but with only IFLA_INFO_SLAVE_KIND: that is no kind of its own.
bool namesKind(const rtattr* info) {
  int length = static_cast<int>(RTA_PAYLOAD(info));
  for (const rtattr* part = static_cast<const rtattr*>(RTA_DATA(info)); RTA_OK(part, length);
       part = RTA_NEXT(part, length)) {
    if ((part->rta_type & NLA_TYPE_MASK) != IFLA_INFO_KIND) continue;
    const auto* text = static_cast<const char*>(RTA_DATA(part));
    if (RTA_PAYLOAD(part) > 0 && text[0] != '\0') return true;
  }
  return false;
}

// A string attribute's text up to its NUL (the kernel ends it with one; a forged one may not).
std::string_view textOf(const rtattr* attribute) {
  const auto* text = static_cast<const char*>(RTA_DATA(attribute));
  const std::size_t size = RTA_PAYLOAD(attribute);
  const auto* nul = static_cast<const char*>(std::memchr(text, '\0', size));
  return {text, nul ? static_cast<std::size_t>(nul - text) : size};
}

void storeBus(std::string_view bus, LinkDescription* link) {
  const std::size_t length = std::min(bus.size(), kBusNameCapacity - 1);
  if (length > 0) std::memcpy(link->parentBus, bus.data(), length);
  link->parentBus[length] = '\0';
  link->onUsb = bus == "usb";
}

void storeParentName(std::string_view name, LinkDescription* link) {
  link->parentNameLength = static_cast<std::uint8_t>(std::min(name.size(), kParentNameCapacity));
  if (link->parentNameLength > 0)
    std::memcpy(link->parentName, name.data(), link->parentNameLength);
}

// The link that comes first in adapter order among those with an adapter address, or null.
template <typename Links>
auto* firstInAdapterOrder(Links& links) {
  decltype(&*links.begin()) first = nullptr;
  for (auto& link : links) {
    if (hasAdapterAddress(link) && (!first || precedesInAdapterOrder(link, *first))) first = &link;
  }
  return first;
}

}  // namespace

void setParentDevice(std::string_view name, std::string_view bus, LinkDescription* link) {
  storeParentName(name, link);
  storeBus(bus, link);
}

// As the kernel numbers devices: "virtio2" before "virtio10". What matters is that the order is
// a fixed function of the names, which do not change between boots; PCI addresses, whose fields
// are hexadecimal of fixed width, come out in an order of their own ("0000:00:1f.6" before
// "0000:00:14.3") that is as fixed.
int compareDeviceNames(std::string_view a, std::string_view b) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      // Leading zeros say nothing of the value; then the longer run is the larger number.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      std::size_t runA = i;
      std::size_t runB = j;
      while (runA < a.size() && isDigit(a[runA])) ++runA;
      while (runB < b.size() && isDigit(b[runB])) ++runB;
      if (runA - i != runB - j) return runA - i < runB - j ? -1 : 1;
      const int digits = a.substr(i, runA - i).compare(b.substr(j, runB - j));
      if (digits != 0) return digits;
      i = runA;
      j = runB;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Hardware first: virtual links such as ifb get a random address at every boot and often sit at
// low indexes, so an identifier built on one would change at every reboot. Interface indexes
// follow the order in which drivers probed at boot, which can change between boots; the parent
// device's bus address does not. A USB NIC (a dock, a dongle) comes and goes, and when present
// at boot it may probe before the built-in one. The index keeps the order stable from call to call
// where nothing else tells two links apart.
bool precedesInAdapterOrder(const LinkDescription& a, const LinkDescription& b) {
  if (a.hasKind != b.hasKind) return !a.hasKind;
  if (!a.hasKind) {
    if (a.onUsb != b.onUsb) return !a.onUsb;
    const bool aHasParent = a.parentNameLength > 0;
    const bool bHasParent = b.parentNameLength > 0;
    if (aHasParent != bHasParent) return aHasParent;
    if (aHasParent) {
      const int names = compareDeviceNames(parentNameOf(a), parentNameOf(b));
      if (names != 0) return names < 0;
    }
  }
  return a.index < b.index;
}

bool firstAdapterAddress(const std::vector<LinkDescription>& links, AdapterAddress* address) {
  const LinkDescription* first = firstInAdapterOrder(links);
  if (!first) return false;
  copyAdapterAddress(*first, address);
  return true;
}

const LinkDescription* firstAdapter(std::vector<LinkDescription>& links, LinkFallbacks& fallbacks) {
  for (LinkDescription& link : links) {
    if (!link.hasKind && hasAdapterAddress(link) && link.parentNameLength == 0) {
      fallbacks.findParentDevice(&link);
    }
  }
  LinkDescription* first = firstInAdapterOrder(links);
  if (first && !first->hasKind && first->permanentAddressLength == 0) {
    fallbacks.findPermanentAddress(first);
  }
  return first;
}

AdapterChoice choiceOf(const LinkDescription& link) {
  AdapterChoice choice;
  copyAdapterAddress(link, &choice.address);
  choice.interfaceName = link.name;
  choice.permanent = permanentAddressCounts(link) ? Known::yes : Known::no;
  choice.hardware = link.hasKind ? Known::no : Known::yes;
  choice.parentBus = link.parentBus;
  choice.parentName.assign(link.parentName, link.parentNameLength);
  return choice;
}

bool readLinkMessage(const nlmsghdr* message, LinkDescription* link) {
  if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
    return false;
  }
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  if (info->ifi_index <= 0) return false;

  LinkDescription read;
  read.index = static_cast<std::uint32_t>(info->ifi_index);
  read.hardwareType = info->ifi_type;

  // Each attribute's place depends on the length of the one before (some forty in a link
  // message), so the walk keeps that step short: one offset, rounded up to the alignment.
  const auto* attributes = reinterpret_cast<const std::uint8_t*>(IFLA_RTA(info));
  const long end = static_cast<long>(IFLA_PAYLOAD(message));
  long offset = 0;
  while (end - offset >= static_cast<long>(sizeof(rtattr))) {
    const auto* attribute = reinterpret_cast<const rtattr*>(attributes + offset);
    const long length = attribute->rta_len;
    // An attribute shorter than its header, or cut by the end of the message.
    if (length < static_cast<long>(sizeof(rtattr)) || length > end - offset) return false;
    switch (attribute->rta_type & NLA_TYPE_MASK) {
      case IFLA_ADDRESS: {
        const std::size_t size = RTA_PAYLOAD(attribute);
        read.addressLength = static_cast<std::uint16_t>(size);
        std::memcpy(read.address, RTA_DATA(attribute), std::min(size, kLinkAddressCapacity));
        break;
      }
      case IFLA_PERM_ADDRESS: {
        const std::size_t size = RTA_PAYLOAD(attribute);
        read.permanentAddressLength = static_cast<std::uint16_t>(size);
        std::memcpy(read.permanentAddress, RTA_DATA(attribute),
                    std::min(size, kLinkAddressCapacity));
        break;
      }
      case IFLA_IFNAME: {
        // A name cut short could name another link: only a whole one is kept.
        const std::string_view name = textOf(attribute);
        if (name.size() < sizeof read.name) std::memcpy(read.name, name.data(), name.size());
        break;
      }
      case IFLA_PARENT_DEV_NAME:
        storeParentName(textOf(attribute), &read);
        break;
      case IFLA_PARENT_DEV_BUS_NAME:
        storeBus(textOf(attribute), &read);
        break;
      case IFLA_LINKINFO:
        read.hasKind = read.hasKind || namesKind(attribute);
        break;
      default:
        break;
    }
    offset = (offset + length + RTA_ALIGNTO - 1) & ~static_cast<long>(RTA_ALIGNTO - 1);
  }
  // What is left now is less than one attribute header: the attributes end cleanly.
  *link = read;
  return true;
}

DumpDatagram readDumpDatagram(const std::uint8_t* data, std::size_t length, std::uint32_t sequence,
                              std::uint32_t port, std::vector<LinkDescription>* links,
                              bool* disturbed) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return DumpDatagram::failed;
  }
  int remaining = static_cast<int>(length);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    // Only the answer to this socket's own request counts.
    if (header->nlmsg_seq != sequence || header->nlmsg_pid != port) continue;
    if (header->nlmsg_flags & NLM_F_DUMP_INTR) *disturbed = true;

    if (header->nlmsg_type == NLMSG_DONE) {
      // The kernel ends a dump that its walk of the links gave up on (-EMSGSIZE, for one) with
      // that error in the end message, after the links it got to: they need not be all.
      int code = 0;
      if (header->nlmsg_len >= NLMSG_LENGTH(sizeof code)) {
        std::memcpy(&code, NLMSG_DATA(header), sizeof code);
      }
      return code < 0 ? DumpDatagram::brokenOff : DumpDatagram::done;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DumpDatagram::failed;
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (error->error != 0) return DumpDatagram::failed;
      continue;  // an acknowledgement
    }
    if (header->nlmsg_type != RTM_NEWLINK) continue;

    LinkDescription link;
    // A link that cannot be read would silently shift which adapter comes first.
    if (!readLinkMessage(header, &link)) return DumpDatagram::failed;
    links->push_back(link);
  }
  // A datagram cut inside a message.
  return remaining == 0 ? DumpDatagram::partial : DumpDatagram::failed;
}
