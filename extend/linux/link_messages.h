// The kernel's links as GetAdaptersAddresses hands them out: reading, ordering, writing.
//
// Pure functions over rtnetlink link messages and the caller's block (link_messages_linux.cc),
// kept apart from the socket and the call protocol in adapter_list_linux.cc so that the parsing,
// the order and the block layout can be checked, and fuzzed, without a kernel.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "win_api.h"

// The longest hardware address the kernel gives a link (its MAX_ADDR_LEN).
constexpr std::size_t kLinkAddressCapacity = 32;

// One network interface as the kernel describes it; a plain value, so that reading a dump
// allocates nothing per link.
struct LinkDescription {
  std::uint32_t index = 0;
  std::uint16_t hardwareType = 0;   // ARPHRD_*
  bool hasKind = false;             // the kernel names a link kind (veth, bridge, ifb, tun...)
  std::uint16_t addressLength = 0;  // of IFLA_ADDRESS as given, of any length
  std::uint8_t address[kLinkAddressCapacity] = {};  // its first bytes, up to the capacity
};

// Reads the RTM_NEWLINK `message` (whose nlmsg_len bytes are readable) into `*link`; false when
// it is another type or malformed.
bool readLinkMessage(const nlmsghdr* message, LinkDescription* link);

// Where a dump stands after one of its datagrams.
enum class DumpDatagram { partial, done, failed };

// Appends the links of the dump datagram `data` (`length` bytes, 4-byte aligned) that answer
// request `sequence` of netlink port `port` to `*links`, and sets `*disturbed` when the kernel
// marks one as interrupted by a change; `done` once the dump's end is read, `failed` on an error
// answer, a malformed link message or a datagram cut inside a message.
DumpDatagram readDumpDatagram(const std::uint8_t* data, std::size_t length, std::uint32_t sequence,
                              std::uint32_t port, std::vector<LinkDescription>* links,
                              bool* disturbed);

// Sorts `links` into adapter order: links backed by hardware first, then those of a kind of their
// own (veth, bridge, ifb...), each group in ascending interface index.
void orderAdapters(std::vector<LinkDescription>& links);

// fillAdapterBlock for `links` already in adapter order.
ULONG writeOrderedAdapterBlock(const std::vector<LinkDescription>& links,
                               PIP_ADAPTER_ADDRESSES block, PULONG size);

// Writes `links`, in adapter order, as chained records from the start of `block` and returns
// ERROR_SUCCESS when they fit in `*size` bytes; else ERROR_BUFFER_OVERFLOW with the size needed
// in `*size` (nothing written), or ERROR_NO_DATA when there is no link.
ULONG fillAdapterBlock(std::vector<LinkDescription> links, PIP_ADAPTER_ADDRESSES block,
                       PULONG size);
