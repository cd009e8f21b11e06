// The kernel's own cost of listing the links, beside what the add-on's adapter read costs.
//
// The floor is what any reader of the link list that keeps no descriptor between its reads must
// pay: a netlink socket opened and bound, one RTM_GETLINK dump that asks for no statistics,
// every datagram received until NLMSG_DONE into a buffer that is never cleared, and the socket
// closed. bench/run.js runs this program inside each network namespace it measures, between the
// rounds of the JavaScript measurement there.
#include <benchmark/benchmark.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "hardware_values.h"

namespace {

// Larger than the dump datagrams seen here: the kernel fills each up to the reader's largest
// receive size, at most 32 KiB, unless a single link's message needs more (a cut datagram fails).
constexpr std::size_t kReceiveSize = 1 << 16;

// Opens a socket, runs one dump on it and closes it; returns the number of links it listed, or
// -1 on failure.
class LinkDumper {
 public:
  int dump() {
    const int descriptor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (descriptor < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    const int links = bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
                          ? dumpOn(descriptor)
                          : -1;
    close(descriptor);
    return links;
  }

 private:
  int dumpOn(int descriptor) {
    struct {
      nlmsghdr header;
      ifinfomsg link;
      rtattr maskHeader;
      std::uint32_t mask;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence;
    request.link.ifi_family = AF_UNSPEC;
    request.maskHeader.rta_type = IFLA_EXT_MASK;
    request.maskHeader.rta_len = RTA_LENGTH(sizeof request.mask);
    request.mask = RTEXT_FILTER_SKIP_STATS;
    if (send(descriptor, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
      return -1;
    }

    int links = 0;
    for (;;) {
      // MSG_TRUNC makes recv return the datagram's full length, so that a cut one shows.
      const ssize_t received = recv(descriptor, buffer.data(), buffer.size(), MSG_TRUNC);
      if (received < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (static_cast<std::size_t>(received) > buffer.size()) return -1;
      int remaining = static_cast<int>(received);
      for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
           NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_seq != sequence) continue;
        if (header->nlmsg_type == NLMSG_DONE) return links;
        if (header->nlmsg_type == NLMSG_ERROR) return -1;
        if (header->nlmsg_type == RTM_NEWLINK) ++links;
      }
    }
  }

  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReceiveSize);
};

void LinkDumpFloor(benchmark::State& state) {
  LinkDumper dumper;
  int links = dumper.dump();
  if (links < 0) {
    state.SkipWithError("the RTM_GETLINK dump failed");
    return;
  }
  for (auto _ : state) {
    links = dumper.dump();
    benchmark::DoNotOptimize(links);
  }
  state.counters["links"] = links;
}
BENCHMARK(LinkDumpFloor)->UseRealTime();

// The module's adapter read without the host: the platform's dump and its choice of adapter.
void ReadAdapterAddress(benchmark::State& state) {
  AdapterAddress address{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(readFirstAdapterAddress(&address));
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(ReadAdapterAddress)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
