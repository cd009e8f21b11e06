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

#include "link_messages.h"

namespace {

constexpr std::size_t kEthernetAddressLength = 6;
// Links with a kind of their own come after those backed by hardware.
bool precedes(const LinkDescription& a, const LinkDescription& b) {
  if (a.hasKind != b.hasKind) return !a.hasKind;
  return a.index < b.index;
}

// Loopback has an all-zero Ethernet address, tunnels, tun and InfiniBand other forms: only an
// Ethernet-like link's six bytes make an adapter address.
bool hasAdapterAddress(const LinkDescription& link) {
  return (link.hardwareType == ARPHRD_ETHER || link.hardwareType == ARPHRD_IEEE802) &&
         link.addressLength == kEthernetAddressLength;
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

}  // namespace

// Hardware first: virtual links such as ifb get a random address at every boot and often sit at
// low indexes, so an identifier built on one would change at every reboot. Within each group the
// index keeps the order stable from call to call.
bool firstAdapterAddress(const std::vector<LinkDescription>& links, AdapterAddress* address) {
  const LinkDescription* first = nullptr;
  for (const LinkDescription& link : links) {
    if (hasAdapterAddress(link) && (!first || precedes(link, *first))) first = &link;
  }
  if (!first) return false;
  std::memcpy(address->data(), first->address, address->size());
  return true;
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

    if (header->nlmsg_type == NLMSG_DONE) return DumpDatagram::done;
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
