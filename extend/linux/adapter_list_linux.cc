// GetAdaptersAddresses over the kernel's own link list (an rtnetlink RTM_GETLINK dump).
//
// Every call asks the kernel afresh and lists every interface, whatever its state, as Windows
// lists its adapters: loopback with no hardware address (IfType 24), Ethernet-like links with
// their 6 bytes (IfType 6), every other kind of link with no address.
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "link_table.h"
#include "win_api.h"

namespace {

// A dump that the kernel marks as disturbed by a concurrent change is asked again, this often.
constexpr int kDumpAttempts = 5;
constexpr std::uint32_t kDumpSequence = 1;  // each dump has a socket of its own
constexpr std::size_t kInitialReceiveSize = 32768;

constexpr std::size_t kEthernetAddressLength = 6;

// Links with a kind of their own come after those backed by hardware.
bool precedes(const LinkDescription& a, const LinkDescription& b) {
  if (a.hasKind != b.hasKind) return !a.hasKind;
  return a.index < b.index;
}

void writeRecord(const LinkDescription& link, IP_ADAPTER_ADDRESSES* record) {
  record->Length = sizeof(IP_ADAPTER_ADDRESSES);
  record->IfIndex = link.index;
  record->Next = nullptr;
  switch (link.hardwareType) {
    case ARPHRD_LOOPBACK:
      // The kernel gives loopback an all-zero Ethernet address; Windows gives it none.
      record->IfType = IF_TYPE_SOFTWARE_LOOPBACK;
      break;
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
      record->IfType = IF_TYPE_ETHERNET_CSMACD;
      if (link.address.size() == kEthernetAddressLength) {
        std::memcpy(record->PhysicalAddress, link.address.data(), kEthernetAddressLength);
        record->PhysicalAddressLength = kEthernetAddressLength;
      }
      break;
    default:
      // Tunnels, tun, InfiniBand and the like: Windows shows no 6-byte address for these.
      record->IfType = IF_TYPE_OTHER;
      break;
  }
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

// The NETLINK_ROUTE socket of one dump.
class RouteSocket {
 public:
  RouteSocket() : descriptor(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~RouteSocket() {
    if (descriptor >= 0) close(descriptor);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // Binds to a port the kernel chooses and learns it; false on failure.
  bool open() {
    if (descriptor < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    socklen_t length = sizeof local;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        length != sizeof local || local.nl_family != AF_NETLINK) {
      return false;
    }
    port = local.nl_pid;
    return true;
  }

  bool sendDumpRequest() {
    struct {
      nlmsghdr header;
      ifinfomsg link;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.link);
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = kDumpSequence;
    request.header.nlmsg_pid = port;
    request.link.ifi_family = AF_UNSPEC;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = sendto(descriptor, &request, request.header.nlmsg_len, 0,
                    reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(request.header.nlmsg_len);
  }

  // Receives one whole datagram into `buffer`, grown to fit it; returns its length and whether
  // the kernel sent it, or -1 on failure.
  ssize_t receive(std::vector<std::uint8_t>& buffer, bool* fromKernel) {
    // Peeking with MSG_TRUNC gives the datagram's full length, so that no message is ever cut.
    ssize_t length;
    do {
      length = recv(descriptor, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (length < 0 && errno == EINTR);
    if (length < 0) return -1;
    if (static_cast<std::size_t>(length) > buffer.size()) buffer.resize(length);

    sockaddr_nl sender{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    do {
      length = recvmsg(descriptor, &message, 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0 || (message.msg_flags & MSG_TRUNC)) return -1;
    *fromKernel = message.msg_namelen == sizeof sender && sender.nl_pid == 0;
    return length;
  }

  std::uint32_t localPort() const { return port; }

 private:
  int descriptor;
  std::uint32_t port = 0;
};

enum class DumpOutcome { complete, disturbed, failed };

// One RTM_GETLINK dump into `links`.
DumpOutcome dumpLinks(std::vector<LinkDescription>& links) {
  links.clear();
  RouteSocket route;
  if (!route.open() || !route.sendDumpRequest()) return DumpOutcome::failed;

  std::vector<std::uint8_t> buffer(kInitialReceiveSize);
  bool disturbed = false;
  for (;;) {
    bool fromKernel = false;
    const ssize_t received = route.receive(buffer, &fromKernel);
    if (received < 0) return DumpOutcome::failed;
    if (!fromKernel) continue;

    int remaining = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
         NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      // Only the answer to this socket's own request counts.
      if (header->nlmsg_seq != kDumpSequence || header->nlmsg_pid != route.localPort()) continue;
      if (header->nlmsg_flags & NLM_F_DUMP_INTR) disturbed = true;

      if (header->nlmsg_type == NLMSG_DONE) {
        return disturbed ? DumpOutcome::disturbed : DumpOutcome::complete;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DumpOutcome::failed;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error != 0) return DumpOutcome::failed;
        continue;  // an acknowledgement
      }
      if (header->nlmsg_type != RTM_NEWLINK) continue;

      LinkDescription link;
      // A link that cannot be read would silently shift which adapter comes first.
      if (!readLinkMessage(header, &link)) return DumpOutcome::failed;
      links.push_back(std::move(link));
    }
    if (remaining != 0) return DumpOutcome::failed;  // a datagram cut inside a message
  }
}

bool readKernelLinks(std::vector<LinkDescription>& links) {
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    switch (dumpLinks(links)) {
      case DumpOutcome::complete:
        return true;
      case DumpOutcome::disturbed:
        break;
      case DumpOutcome::failed:
        return false;
    }
  }
  return false;
}

}  // namespace

bool readLinkMessage(const nlmsghdr* message, LinkDescription* link) {
  if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
    return false;
  }
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  if (info->ifi_index <= 0) return false;

  LinkDescription read;
  read.index = static_cast<std::uint32_t>(info->ifi_index);
  read.hardwareType = info->ifi_type;

  int length = static_cast<int>(IFLA_PAYLOAD(message));
  const rtattr* attribute = IFLA_RTA(info);
  for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(attribute));
    switch (attribute->rta_type & NLA_TYPE_MASK) {
      case IFLA_ADDRESS:
        read.address.assign(data, data + RTA_PAYLOAD(attribute));
        break;
      case IFLA_LINKINFO:
        read.hasKind = read.hasKind || namesKind(attribute);
        break;
      default:
        break;
    }
  }
  // Whatever is left is less than one attribute header: anything more is a cut attribute.
  if (length >= static_cast<int>(sizeof(rtattr))) return false;

  *link = std::move(read);
  return true;
}

ULONG fillAdapterBlock(std::vector<LinkDescription> links, PIP_ADAPTER_ADDRESSES block,
                       PULONG size) {
  if (links.empty()) return ERROR_NO_DATA;
  constexpr std::size_t kRecordSize = sizeof(IP_ADAPTER_ADDRESSES);
  if (links.size() > std::numeric_limits<ULONG>::max() / kRecordSize) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto needed = static_cast<ULONG>(links.size() * kRecordSize);
  if (!block || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }

  // Hardware first: virtual links such as ifb get a random address at every boot and often sit
  // at low indexes, so an identifier built on one would change at every reboot. Within each
  // group the index keeps the order stable from call to call.
  std::sort(links.begin(), links.end(), precedes);

  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto* record = new (block + i) IP_ADAPTER_ADDRESSES{};
    writeRecord(links[i], record);
    if (previous) previous->Next = record;
    previous = record;
  }
  return ERROR_SUCCESS;
}

ULONG GetAdaptersAddresses(ULONG family, ULONG /*flags*/, PVOID /*reserved*/,
                           PIP_ADAPTER_ADDRESSES addresses, PULONG size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
    return ERROR_INVALID_PARAMETER;
  }
  // Nothing may be thrown into the caller, which may be a JavaScript host.
  try {
    std::vector<LinkDescription> links;
    if (!readKernelLinks(links)) return ERROR_GEN_FAILURE;
    return fillAdapterBlock(std::move(links), addresses, size);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}
