// GetAdaptersAddresses over the kernel's own link list (an rtnetlink RTM_GETLINK dump).
//
// Every call lists every interface, whatever its state, as Windows lists its adapters: loopback
// with no hardware address (IfType 24), Ethernet-like links with their 6 bytes (IfType 6), every
// other kind of link with no address.
//
// Callers make two calls, one to size their block and one to fill it, so the second is answered
// from the list the first read a moment before on the same thread; each enumeration still reads
// the kernel once and afresh. Each thread keeps its own netlink socket, since opening one costs
// more than the dump of a few links.
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "link_table.h"
#include "win_api.h"

namespace {

// A dump that the kernel marks as disturbed by a concurrent change, or whose datagram did not
// fit the buffer, is asked again, this often in all.
constexpr int kDumpAttempts = 5;

// The kernel sizes a dump's datagrams by the largest receive buffer the socket has offered, up
// to 32 KiB less its own bookkeeping, and makes one larger only for a single link message that
// needs more. A buffer of 32 KiB therefore takes every datagram whole without a peek; a larger
// message is seen (MSG_TRUNC) and the dump asked again with a buffer of its size.
constexpr std::size_t kReceiveSize = 32768;
constexpr std::size_t kReceiveSlots = 2;

// How long the list a call read may answer the next call of the same thread. The two calls of
// one enumeration follow each other within microseconds; a later call reads the kernel again.
constexpr auto kHeldListBound = std::chrono::milliseconds(1);

constexpr std::size_t kEthernetAddressLength = 6;
constexpr std::size_t kRecordSize = sizeof(IP_ADAPTER_ADDRESSES);

// Links with a kind of their own come after those backed by hardware.
bool precedes(const LinkDescription& a, const LinkDescription& b) {
  if (a.hasKind != b.hasKind) return !a.hasKind;
  return a.index < b.index;
}

// Hardware first: virtual links such as ifb get a random address at every boot and often sit at
// low indexes, so an identifier built on one would change at every reboot. Within each group the
// index keeps the order stable from call to call.
void orderLinks(std::vector<LinkDescription>& links) {
  std::sort(links.begin(), links.end(), precedes);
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
      if (link.addressLength == kEthernetAddressLength) {
        std::memcpy(record->PhysicalAddress, link.address, kEthernetAddressLength);
        record->PhysicalAddressLength = kEthernetAddressLength;
      }
      break;
    default:
      // Tunnels, tun, InfiniBand and the like: Windows shows no 6-byte address for these.
      record->IfType = IF_TYPE_OTHER;
      break;
  }
}

// fillAdapterBlock for links already in adapter order.
ULONG writeAdapterBlock(const std::vector<LinkDescription>& links, PIP_ADAPTER_ADDRESSES block,
                        PULONG size) {
  if (links.empty()) return ERROR_NO_DATA;
  if (links.size() > std::numeric_limits<ULONG>::max() / kRecordSize) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto needed = static_cast<ULONG>(links.size() * kRecordSize);
  if (!block || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }

  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto* record = new (block + i) IP_ADAPTER_ADDRESSES{};
    writeRecord(links[i], record);
    if (previous) previous->Next = record;
    previous = record;
  }
  return ERROR_SUCCESS;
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

// How many forks, as pthread_atfork sees them, lie between this process and the first one that
// loaded the module: a socket opened under another count belongs to an ancestor. getpid would
// tell as well, but it costs a system call on every call.
using Generation = std::uint32_t;

std::atomic<Generation> forkGeneration{1};

void countFork() {
  forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

Generation currentGeneration() {
  static const bool watching = pthread_atfork(nullptr, nullptr, countFork) == 0;
  // Unwatched, no generation is ever current, so that nothing is kept from call to call.
  return watching ? forkGeneration.load(std::memory_order_relaxed) : 0;
}

// The calling thread's NETLINK_ROUTE socket, kept from call to call. It is never shared: each
// thread has its own, a forked child opens its own, and the host may close the descriptor and
// reuse its number at any time, so the socket is identified by its cookie before every use and
// closed only while it is still the one this object opened.
class RouteSocket {
 public:
  RouteSocket() = default;
  ~RouteSocket() { drop(); }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // Makes sure the caller's process, of `generation`, has its own bound socket open; false
  // when none can be had.
  bool ready(Generation generation) {
    if (descriptor >= 0) {
      // A forked child holds a copy of the parent's descriptor: reading it would take the
      // parent's answers. The child gives its copy back and opens its own.
      if (generation != 0 && generation == owner && stillOurs()) return true;
      drop();
    }
    return open(generation);
  }

  // Closes the socket if the descriptor still refers to it, and forgets it either way.
  void drop() {
    if (descriptor >= 0 && (!verifiable || stillOurs())) close(descriptor);
    descriptor = -1;
  }

  // Ends the call that opened a socket without a cookie (kernels before 4.12): once the call
  // has returned, its descriptor could not be told from one the host reused.
  void endCall() {
    if (!verifiable) drop();
  }

  int get() const { return descriptor; }
  std::uint32_t localPort() const { return port; }
  std::uint32_t nextSequence() { return ++sequence; }

 private:
  bool open(Generation generation) {
    const int opened = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (opened < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t length = sizeof local;
    if (bind(opened, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(opened, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        length != sizeof local || local.nl_family != AF_NETLINK) {
      close(opened);
      return false;
    }
    descriptor = opened;
    port = local.nl_pid;
    owner = generation;
    verifiable = readCookie(&cookie);
    return true;
  }

  bool readCookie(std::uint64_t* value) const {
    socklen_t length = sizeof *value;
    return getsockopt(descriptor, SOL_SOCKET, SO_COOKIE, value, &length) == 0 &&
           length == sizeof *value;
  }

  // A socket's cookie is unique for the life of the system, unlike descriptor and inode numbers.
  bool stillOurs() const {
    std::uint64_t current = 0;
    return verifiable && readCookie(&current) && current == cookie;
  }

  int descriptor = -1;
  std::uint32_t port = 0;
  std::uint64_t cookie = 0;
  bool verifiable = false;
  Generation owner = 0;
  std::uint32_t sequence = 0;
};

using Clock = std::chrono::steady_clock;

// What one thread keeps between its calls.
struct ThreadLinks {
  RouteSocket route;
  // kReceiveSlots slots of slotSize bytes, not cleared between dumps: a datagram overwrites.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t slotSize = 0;
  // The list the last call read, in adapter order, for the call that follows it.
  std::vector<LinkDescription> held;
  bool holding = false;
  Clock::time_point readAt;
  Generation holder = 0;
};

// Out of line, so that a call finds the thread's state once: inlined, each use of it costs a
// call into the dynamic linker (the library's thread storage is found at run time).
__attribute__((noinline)) ThreadLinks& threadLinks() {
  thread_local ThreadLinks links;
  return links;
}

bool sendDumpRequest(RouteSocket& route, std::uint32_t sequence) {
  // Only what the walk reads: the kernel then leaves out the statistics it can (a quarter of a
  // link message here; the interface counters it always sends).
  struct {
    nlmsghdr header;
    ifinfomsg link;
    rtattr maskHeader;
    std::uint32_t mask;
  } request{};
  static_assert(
      sizeof request == NLMSG_LENGTH(sizeof(ifinfomsg) + RTA_LENGTH(sizeof(std::uint32_t))),
      "the request has no padding");
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.header.nlmsg_pid = route.localPort();
  request.link.ifi_family = AF_UNSPEC;
  request.maskHeader.rta_len = RTA_LENGTH(sizeof request.mask);
  request.maskHeader.rta_type = IFLA_EXT_MASK;
  request.mask = RTEXT_FILTER_SKIP_STATS;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(route.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof request);
}

// One datagram as received: its full length (more than its slot when it was cut) and whether
// the kernel sent it.
struct Datagram {
  std::size_t length;
  bool fromKernel;
};

// Receives up to kReceiveSlots datagrams into the thread's buffer, one per slot, waiting for the
// first only; returns how many, or -1 on failure. The kernel makes a dump's next datagram while
// the one before is being received, so a small dump and its end come in one system call.
int receiveDatagrams(ThreadLinks& state, Datagram* datagrams) {
  // Every field is set one by one: clearing the whole arrays first costs more than the rest.
  sockaddr_nl senders[kReceiveSlots];
  iovec parts[kReceiveSlots];
  mmsghdr messages[kReceiveSlots];
  for (std::size_t i = 0; i < kReceiveSlots; ++i) {
    parts[i] = {state.buffer.get() + i * state.slotSize, state.slotSize};
    msghdr& header = messages[i].msg_hdr;
    header.msg_name = &senders[i];
    header.msg_namelen = sizeof senders[i];
    header.msg_iov = &parts[i];
    header.msg_iovlen = 1;
    header.msg_control = nullptr;
    header.msg_controllen = 0;
    header.msg_flags = 0;
    messages[i].msg_len = 0;
  }
  int count;
  do {
    count =
        recvmmsg(state.route.get(), messages, kReceiveSlots, MSG_WAITFORONE | MSG_TRUNC, nullptr);
  } while (count < 0 && errno == EINTR);
  for (int i = 0; i < count; ++i) {
    datagrams[i].length = messages[i].msg_len;
    datagrams[i].fromKernel =
        messages[i].msg_hdr.msg_namelen == sizeof senders[i] && senders[i].nl_pid == 0;
  }
  return count;
}

enum class DumpOutcome { complete, again, failed };

// One RTM_GETLINK dump into `links`. The socket is dropped whenever a dump is left unfinished,
// so that no later dump meets its remaining datagrams.
DumpOutcome dumpLinks(ThreadLinks& state, Generation generation,
                      std::vector<LinkDescription>& links) {
  links.clear();
  if (!state.route.ready(generation)) return DumpOutcome::failed;
  const std::uint32_t sequence = state.route.nextSequence();
  if (!sendDumpRequest(state.route, sequence)) {
    state.route.drop();
    return DumpOutcome::failed;
  }

  bool disturbed = false;
  for (;;) {
    Datagram datagrams[kReceiveSlots];
    const int count = receiveDatagrams(state, datagrams);
    if (count < 0) {
      state.route.drop();
      return DumpOutcome::failed;
    }
    for (int i = 0; i < count; ++i) {
      if (!datagrams[i].fromKernel) continue;
      if (datagrams[i].length > state.slotSize) {
        // A datagram was cut, so the dump is incomplete: make room for it and ask again.
        state.route.drop();
        state.buffer.reset(new std::uint8_t[kReceiveSlots * datagrams[i].length]);
        state.slotSize = datagrams[i].length;
        return DumpOutcome::again;
      }
      switch (readDumpDatagram(state.buffer.get() + i * state.slotSize, datagrams[i].length,
                               sequence, state.route.localPort(), &links, &disturbed)) {
        case DumpDatagram::partial:
          break;
        case DumpDatagram::done:
          return disturbed ? DumpOutcome::again : DumpOutcome::complete;
        case DumpDatagram::failed:
          state.route.drop();
          return DumpOutcome::failed;
      }
    }
  }
}

bool readKernelLinks(ThreadLinks& state, Generation generation,
                     std::vector<LinkDescription>& links) {
  if (!state.buffer) {
    state.buffer.reset(new std::uint8_t[kReceiveSlots * kReceiveSize]);
    state.slotSize = kReceiveSize;
  }
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    switch (dumpLinks(state, generation, links)) {
      case DumpOutcome::complete:
        return true;
      case DumpOutcome::again:
        break;
      case DumpOutcome::failed:
        return false;
    }
  }
  return false;
}

// The list held for this call, if the call before it on this thread read one just now; it
// answers one call only.
bool takeHeldList(ThreadLinks& state, Generation generation) {
  if (!state.holding) return false;
  state.holding = false;
  return generation != 0 && state.holder == generation &&
         Clock::now() - state.readAt <= kHeldListBound;
}

ULONG answerCall(PIP_ADAPTER_ADDRESSES addresses, PULONG size) {
  ThreadLinks& state = threadLinks();
  const Generation generation = currentGeneration();
  if (takeHeldList(state, generation)) return writeAdapterBlock(state.held, addresses, size);

  try {
    const bool read = readKernelLinks(state, generation, state.held);
    state.route.endCall();
    if (!read) return ERROR_GEN_FAILURE;
    orderLinks(state.held);
  } catch (...) {
    state.route.drop();
    throw;
  }
  state.holding = true;
  state.readAt = Clock::now();
  state.holder = generation;
  return writeAdapterBlock(state.held, addresses, size);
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

ULONG fillAdapterBlock(std::vector<LinkDescription> links, PIP_ADAPTER_ADDRESSES block,
                       PULONG size) {
  orderLinks(links);
  return writeAdapterBlock(links, block, size);
}

ULONG GetAdaptersAddresses(ULONG family, ULONG /*flags*/, PVOID /*reserved*/,
                           PIP_ADAPTER_ADDRESSES addresses, PULONG size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
    return ERROR_INVALID_PARAMETER;
  }
  // Nothing may be thrown into the caller, which may be a JavaScript host.
  try {
    return answerCall(addresses, size);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}
