// libFuzzer target for the reading of the kernel's link messages, the part of the adapter list
// that takes bytes from outside the module: any bytes as one dump datagram (truncated messages,
// lengths that lie, nested link information, addresses of every length), each message read on
// its own, and the choice of the first adapter among the links that pass.
//
// The seeds in corpus/link_message are link messages and datagrams as this kernel sends them.
#include <linux/if_arp.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "linux/link_messages.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The rule restated: only an Ethernet-like link with a 6-byte address is an adapter, and in
// adapter order links without a kind of their own come first, each group by ascending index.
bool isAdapter(const LinkDescription& link) {
  return (link.hardwareType == ARPHRD_ETHER || link.hardwareType == ARPHRD_IEEE802) &&
         link.addressLength == 6;
}

bool comesBefore(const LinkDescription& a, const LinkDescription& b) {
  return a.hasKind != b.hasKind ? !a.hasKind : a.index < b.index;
}

// With an address found, it is that of an adapter before which no other adapter comes; without
// one, there is no adapter at all.
void checkChoice(const std::vector<LinkDescription>& links, bool found,
                 const AdapterAddress& address) {
  bool anyAdapter = false;
  bool chosenIsFirst = false;
  for (const LinkDescription& link : links) {
    if (!isAdapter(link)) continue;
    anyAdapter = true;
    if (!found || std::memcmp(link.address, address.data(), address.size()) != 0) continue;
    bool preceded = false;
    for (const LinkDescription& other : links) {
      preceded |= isAdapter(other) && comesBefore(other, link);
    }
    chosenIsFirst |= !preceded;
  }
  check(found == anyAdapter);
  if (found) check(chosenIsFirst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The kernel hands datagrams over aligned; this copy is, and of exactly the input's size, so
  // that a read past the end is caught.
  std::unique_ptr<std::uint8_t[]> datagram(new std::uint8_t[size]);
  if (size > 0) std::memcpy(datagram.get(), data, size);

  // The answer to the first message's own request, so that the walk reads what follows it.
  std::uint32_t sequence = 0;
  std::uint32_t port = 0;
  const auto* first = reinterpret_cast<const nlmsghdr*>(datagram.get());
  if (size >= sizeof(nlmsghdr)) {
    sequence = first->nlmsg_seq;
    port = first->nlmsg_pid;
    // A message on its own, as far as its length says and the bytes allow.
    if (first->nlmsg_len >= sizeof(nlmsghdr) && first->nlmsg_len <= size) {
      LinkDescription link;
      if (readLinkMessage(first, &link)) check(link.index > 0);
    }
  }

  std::vector<LinkDescription> links;
  bool disturbed = false;
  readDumpDatagram(datagram.get(), size, sequence, port, &links, &disturbed);
  for (const LinkDescription& link : links) check(link.index > 0);

  AdapterAddress address{};
  checkChoice(links, firstAdapterAddress(links, &address), address);
  return 0;
}
