// The first adapter's hardware address from the kernel's own link list (an rtnetlink
// RTM_GETLINK dump), read once per call.
//
// Every interface counts whatever its state, so that a link going down or losing its carrier
// does not move the identifier; which one is first is link_messages.h's rule.
//
// The module lives in its host's process, so each enumeration opens its own netlink socket and
// closes it before it returns: a descriptor kept between calls could be closed, reused or
// duplicated by the host, shared with a forked child, left in a namespace the thread has moved
// out of, or hold the host's last free descriptor. Every wait for the kernel is bounded.
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <utility>

#include "../hardware_values.h"
#include "link_fallbacks.h"
#include "link_messages.h"

namespace {

// A dump that the kernel marks as disturbed by a concurrent change may have missed or repeated a
// link, so it is asked again. Beside a couple of thousand links under constant change (a dump of
// 2000 takes about 6 ms) more than half the dumps are marked and runs of twenty in a row occur;
// on a machine so busy that the dump is preempted, nearly all are, for a second or longer. So
// the retries are bounded by time as well as by count: no dump starts after kEnumerationBound,
// and none after kDumpAttempts.
constexpr int kDumpAttempts = 256;
constexpr auto kEnumerationBound = std::chrono::seconds(2);

// The longest one receive waits for the kernel's next datagram. The kernel makes each datagram
// of a dump as the one before is read, within microseconds: a wait this long means the answer
// is not coming (the request went astray, or the descriptor is no longer the socket). The wait
// is poll's own argument rather than a socket option, so that it holds even when the host has
// put another file at the descriptor's number.
constexpr int kReceiveWaitMilliseconds = 250;

// The kernel sizes a dump's datagrams by the largest receive buffer the socket has offered, up
// to 32 KiB less its own bookkeeping, and makes one larger only for a single link message that
// needs more. A buffer of 32 KiB therefore takes every datagram whole without a peek; a larger
// message is seen (MSG_TRUNC) and the dump asked again with a buffer of its size.
constexpr std::size_t kReceiveSize = 32768;
constexpr std::size_t kReceiveSlots = 2;

// The port and sequence numbers of this process's requests. The kernel's automatic port is the
// process id in every network namespace, so a socket of the host's in another namespace may hold
// the same one, and a host that swaps such a socket in under a call's descriptor would have its
// namespace's answer pass for the call's own. The module therefore binds each socket to a port
// of its own choosing from the range the kernel keeps for itself when ports collide (negative as
// a signed number, never a process id), drawn from a per-process generator; a port already taken
// in the namespace is refused by bind and the next is tried.
class RequestIdentities {
 public:
  std::uint64_t next() {
    // splitmix64 over a counter: successive values look unrelated, cheaply and without locking.
    std::uint64_t value = counter.fetch_add(0x9E3779B97F4A7C15u, std::memory_order_relaxed);
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
    return value ^ (value >> 31);
  }

  // A port in [2^31, 2^32 - 4097], what the kernel would read as -2^31 to -4097.
  std::uint32_t port() {
    constexpr std::uint32_t kLowest = 0x80000000u;
    constexpr std::uint32_t kCount = 0xFFFFF000u - kLowest;
    return kLowest + static_cast<std::uint32_t>((next() >> 32) % kCount);
  }

  std::uint32_t sequence() { return static_cast<std::uint32_t>(next()) | 1u; }

 private:
  static std::uint64_t seed() {
    std::uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
      value =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<std::uint64_t>(getpid()) << 32);
    }
    return value;
  }

  std::atomic<std::uint64_t> counter{seed()};
};

RequestIdentities& requestIdentities() {
  static RequestIdentities identities;
  return identities;
}

constexpr int kBindAttempts = 8;

// One enumeration's NETLINK_ROUTE socket, in the calling thread's network namespace, bound to a
// port of its own and closed when the object ends.
class RouteSocket {
 public:
  RouteSocket() = default;
  ~RouteSocket() { reset(); }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // Opens and binds a socket in place of any held before; false when none can be had.
  bool open() {
    reset();
    int opened = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (opened < 0) return false;
    // A host that closed standard input, output or error gets the lowest free number back for
    // its next file; the host's lines (and the module's) written to fd 1 meanwhile must never
    // reach a netlink socket.
    if (opened <= STDERR_FILENO) {
      const int moved = fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      close(opened);
      if (moved < 0) return false;
      opened = moved;
    }
    descriptor = opened;
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      local.nl_pid = requestIdentities().port();
      if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        ownPort = local.nl_pid;
        return true;
      }
      if (errno != EADDRINUSE) return false;
    }
    return false;
  }

  void reset() {
    if (descriptor >= 0) close(descriptor);
    descriptor = -1;
    ownPort = 0;
  }

  bool isOpen() const { return descriptor >= 0 && ownPort != 0; }
  int get() const { return descriptor; }
  std::uint32_t port() const { return ownPort; }

 private:
  int descriptor = -1;
  std::uint32_t ownPort = 0;
};

using Clock = std::chrono::steady_clock;

// What a call reads a dump into: memory only, never a descriptor.
struct DumpMemory {
  // kReceiveSlots slots of slotSize bytes, not cleared between dumps: a datagram overwrites.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t slotSize = 0;
  // The last dump's links; kept for its capacity, so that a call allocates nothing per link.
  std::vector<LinkDescription> links;
};

// The memory of the last call that ended, lent to the next, so that calls one after another
// allocate nothing; calls on several threads at once make their own, and a second spare is
// freed. Any thread takes and gives; the library's unload frees what is left. Not a
// thread_local: glibc keeps a library whose thread_local destructors are still to run mapped at
// its unload, and for good, so a worker that had called would leave the library behind.
class SpareDumpMemory {
 public:
  constexpr SpareDumpMemory() = default;
  SpareDumpMemory(const SpareDumpMemory&) = delete;
  SpareDumpMemory& operator=(const SpareDumpMemory&) = delete;
  ~SpareDumpMemory() { delete spare.exchange(nullptr, std::memory_order_acquire); }

  std::unique_ptr<DumpMemory> take() {
    DumpMemory* memory = spare.exchange(nullptr, std::memory_order_acquire);
    return memory ? std::unique_ptr<DumpMemory>(memory) : std::make_unique<DumpMemory>();
  }

  void give(std::unique_ptr<DumpMemory> memory) {
    DumpMemory* none = nullptr;
    if (spare.compare_exchange_strong(none, memory.get(), std::memory_order_release)) {
      memory.release();
    }
  }

 private:
  std::atomic<DumpMemory*> spare{nullptr};
};

SpareDumpMemory spareDumpMemory;

bool sendDumpRequest(const RouteSocket& route, std::uint32_t sequence) {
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
  request.header.nlmsg_pid = route.port();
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

// Receives up to kReceiveSlots datagrams into the call's buffer, one per slot, after waiting
// at most kReceiveWaitMilliseconds for the first; returns how many (0 when the socket turned out
// to have none after all), or -1 on failure (ETIMEDOUT when nothing came in time). The kernel makes
// a dump's next datagram while the one before is being received, so a small dump and its end come
// in one system call.
int receiveDatagrams(const RouteSocket& route, DumpMemory& state, Datagram* datagrams) {
  pollfd readable{route.get(), POLLIN, 0};
  const int ready = poll(&readable, 1, kReceiveWaitMilliseconds);
  if (ready == 0) errno = ETIMEDOUT;
  if (ready <= 0) return -1;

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
  const int count =
      recvmmsg(route.get(), messages, kReceiveSlots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  // Readable a moment ago, and now not: the descriptor was swapped under the call.
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  for (int i = 0; i < count; ++i) {
    datagrams[i].length = messages[i].msg_len;
    // Another process with CAP_NET_ADMIN may send to any port: only the kernel's word counts.
    datagrams[i].fromKernel = messages[i].msg_hdr.msg_namelen == sizeof senders[i] &&
                              senders[i].nl_family == AF_NETLINK && senders[i].nl_pid == 0;
  }
  return count;
}

enum class DumpOutcome { complete, disturbed, regrown, failed };

// One RTM_GETLINK dump on `route` into `links`. Only the kernel's answers to this request count;
// a receive that brings none of them is given up once `deadline` has passed, so that a socket
// kept busy with other traffic cannot hold the call.
DumpOutcome dumpLinks(const RouteSocket& route, DumpMemory& state, Clock::time_point deadline,
                      std::vector<LinkDescription>& links) {
  links.clear();
  const std::uint32_t sequence = requestIdentities().sequence();
  if (!sendDumpRequest(route, sequence)) return DumpOutcome::failed;

  bool disturbed = false;
  for (;;) {
    Datagram datagrams[kReceiveSlots];
    const int count = receiveDatagrams(route, state, datagrams);
    if (count < 0) {
      if (errno == EINTR && Clock::now() < deadline) continue;
      return DumpOutcome::failed;
    }
    const std::size_t before = links.size();
    for (int i = 0; i < count; ++i) {
      if (!datagrams[i].fromKernel) continue;
      if (datagrams[i].length > state.slotSize) {
        // A datagram was cut, so the dump is incomplete and its socket still busy with it: make
        // room for the datagram and ask again on another socket.
        state.buffer.reset(new std::uint8_t[kReceiveSlots * datagrams[i].length]);
        state.slotSize = datagrams[i].length;
        return DumpOutcome::regrown;
      }
      switch (readDumpDatagram(state.buffer.get() + i * state.slotSize, datagrams[i].length,
                               sequence, route.port(), &links, &disturbed)) {
        case DumpDatagram::partial:
          break;
        case DumpDatagram::done:
          return disturbed ? DumpOutcome::disturbed : DumpOutcome::complete;
        case DumpDatagram::brokenOff:
          // Asked again like a dump a change disturbed, within the same bounds; as iproute2
          // does, its links are never taken for the whole list.
          return DumpOutcome::disturbed;
        case DumpDatagram::failed:
          return DumpOutcome::failed;
      }
    }
    // Each datagram of the dump's own that does not end it carries links.
    if (links.size() == before && Clock::now() >= deadline) return DumpOutcome::failed;
  }
}

// Dumps the links on `route`, which it opens (and reopens when a datagram needs more room) and
// leaves open for what the call asks of the kernel after the dump.
bool readKernelLinks(RouteSocket& route, DumpMemory& state, std::vector<LinkDescription>& links) {
  if (!state.buffer) {
    state.buffer.reset(new std::uint8_t[kReceiveSlots * kReceiveSize]);
    state.slotSize = kReceiveSize;
  }
  const Clock::time_point deadline = Clock::now() + kEnumerationBound;
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    if (!route.isOpen() && !route.open()) return false;
    switch (dumpLinks(route, state, deadline, links)) {
      case DumpOutcome::complete:
        return true;
      case DumpOutcome::disturbed:
        break;  // the socket is idle again: its next dump can follow at once
      case DumpOutcome::regrown:
        route.reset();
        break;
      case DumpOutcome::failed:
        return false;
    }
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

// What an older kernel's link messages lack, asked of the same kernel: the ioctl through the
// call's own socket, which is in the calling thread's network namespace as the dump was, and the
// links' sysfs entries.
class KernelFallbacks final : public LinkFallbacks {
 public:
  explicit KernelFallbacks(const RouteSocket& route) : route_(route) {}

  void findParentDevice(LinkDescription* link) override {
    findParentDeviceInSysfs("/sys/class/net", link);
  }

  void findPermanentAddress(LinkDescription* link) override {
    LinkDescription asked = *link;
    findPermanentAddressByEthtool(route_.get(), &asked);
    // The answer counts only if the descriptor was still the call's socket: a host that put
    // another socket at its number would have had another namespace's link answer.
    sockaddr_nl local{};
    socklen_t length = sizeof local;
    if (getsockname(route_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        length != sizeof local || local.nl_family != AF_NETLINK || local.nl_pid != route_.port()) {
      return;
    }
    *link = asked;
  }

 private:
  const RouteSocket& route_;
};

}  // namespace

bool readFirstAdapter(AdapterChoice* choice) {
  // Nothing may be thrown into the caller, which may be a JavaScript host.
  try {
    std::unique_ptr<DumpMemory> state = spareDumpMemory.take();
    RouteSocket route;
    KernelFallbacks fallbacks(route);
    const LinkDescription* first = readKernelLinks(route, *state, state->links)
                                       ? firstAdapter(state->links, fallbacks)
                                       : nullptr;
    if (first) *choice = choiceOf(*first);
    spareDumpMemory.give(std::move(state));
    return first != nullptr;
  } catch (...) {
    return false;
  }
}
