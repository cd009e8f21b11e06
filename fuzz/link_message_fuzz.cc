// libFuzzer target for the reading of the kernel's link messages, the part of the adapter list
// that takes bytes from outside the module: any bytes as one dump datagram (truncated messages,
// lengths that lie, nested link information, addresses of every length), each message read on
// its own, and the links that pass laid out in a caller's block as GetAdaptersAddresses does.
//
// The seeds in corpus/link_message are link messages and datagrams as this kernel sends them.
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "linux/link_table.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The records in `block` (of `size` bytes) must be the links, chained from the block's start,
// each whole and with an address of 0 or 6 bytes.
void checkBlock(const std::vector<LinkDescription>& links, const IP_ADAPTER_ADDRESSES* block,
                ULONG size) {
  std::size_t count = 0;
  for (const IP_ADAPTER_ADDRESSES* record = block; record; record = record->Next) {
    check(record == block + count);
    check((count + 1) * sizeof(IP_ADAPTER_ADDRESSES) <= size);
    check(record->Length == sizeof(IP_ADAPTER_ADDRESSES));
    check(record->PhysicalAddressLength == 0 || record->PhysicalAddressLength == 6);
    ++count;
  }
  check(count == links.size());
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

  if (links.empty()) return 0;
  ULONG needed = 0;
  check(fillAdapterBlock(links, nullptr, &needed) == ERROR_BUFFER_OVERFLOW);
  check(needed == links.size() * sizeof(IP_ADAPTER_ADDRESSES));
  std::unique_ptr<IP_ADAPTER_ADDRESSES[]> block(new IP_ADAPTER_ADDRESSES[links.size()]);
  ULONG blockSize = needed;
  check(fillAdapterBlock(links, block.get(), &blockSize) == ERROR_SUCCESS);
  checkBlock(links, block.get(), blockSize);
  return 0;
}
