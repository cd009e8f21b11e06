// The pure half of the adapter address: link messages read from crafted bytes (attributes that
// lie about their length, nested link information, addresses of every length), dump datagrams
// sorted into this request's answer and everything else, and the choice of the first adapter
// among the links read.
//
// The choice decides which address servers have stored for a machine, so its rule is checked
// case by case: hardware before links with a kind, index order within each, only a 6-byte
// Ethernet-like address, never loopback.
#include "linux/link_messages.h"

#include <linux/if_arp.h>
#include <linux/if_link.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "link_message_bytes.h"

namespace {

using quon_test::attribute;
using quon_test::Bytes;
using quon_test::Datagram;
using quon_test::linkBody;
using quon_test::nest;
using quon_test::text;

// ---- One link message -----------------------------------------------------------------------

// A single link message; `cut` bytes are taken off the end of what nlmsg_len claims.
Datagram linkMessage(std::uint16_t messageType, int index, std::uint16_t hardwareType,
                     const std::vector<Bytes>& attributes, std::size_t cut = 0) {
  Datagram message;
  message.add({messageType}, linkBody(index, hardwareType, attributes), cut);
  return message;
}

const Bytes kEth0Address = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01};

struct MessageCase {
  const char* name;
  Datagram message;
  bool accepted;
  std::uint16_t hardwareType;
  bool hasKind;
  Bytes address;
};

// The address bytes `link` keeps.
Bytes keptAddress(const LinkDescription& link) {
  return Bytes(link.address,
               link.address + std::min<std::size_t>(link.addressLength, kLinkAddressCapacity));
}

TEST(LinkMessage, ReadsIndexTypeAddressAndKind) {
  const Bytes infinibandAddress(20, 0x5A);
  Bytes overlongAddress(40);
  for (std::size_t i = 0; i < overlongAddress.size(); ++i) {
    overlongAddress[i] = static_cast<std::uint8_t>(i + 1);
  }
  // rta_len 2: shorter than the attribute header itself.
  const Bytes undersizedAttribute = {2, 0, IFLA_MTU, 0};
  const MessageCase cases[] = {
      {"a hardware port",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_IFNAME, text("eth0")), attribute(IFLA_ADDRESS, kEth0Address),
                    attribute(IFLA_BROADCAST, Bytes(6, 0xff))}),
       true, ARPHRD_ETHER, false, kEth0Address},
      {"a veth names its kind",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_ADDRESS, kEth0Address),
                    nest(IFLA_LINKINFO,
                         {attribute(IFLA_INFO_KIND, text("veth")), nest(IFLA_INFO_DATA, {})})}),
       true, ARPHRD_ETHER, true, kEth0Address},
      {"a hardware port in a bridge carries only its port's kind",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_ADDRESS, kEth0Address),
                    nest(IFLA_LINKINFO, {attribute(IFLA_INFO_SLAVE_KIND, text("bridge")),
                                         nest(IFLA_INFO_SLAVE_DATA, {})})}),
       true, ARPHRD_ETHER, false, kEth0Address},
      {"a veth in a bridge",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {nest(IFLA_LINKINFO, {attribute(IFLA_INFO_SLAVE_KIND, text("bridge")),
                                         attribute(IFLA_INFO_KIND, text("veth"))}),
                    attribute(IFLA_ADDRESS, kEth0Address)}),
       true, ARPHRD_ETHER, true, kEth0Address},
      {"a link information nest flagged as nested",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {nest(IFLA_LINKINFO | NLA_F_NESTED, {attribute(IFLA_INFO_KIND, text("vlan"))})}),
       true,
       ARPHRD_ETHER,
       true,
       {}},
      {"an empty kind is no kind",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {nest(IFLA_LINKINFO, {attribute(IFLA_INFO_KIND, text(""))})}),
       true,
       ARPHRD_ETHER,
       false,
       {}},
      {"a 20-byte address kept whole",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_INFINIBAND, {attribute(IFLA_ADDRESS, infinibandAddress)}),
       true, ARPHRD_INFINIBAND, false, infinibandAddress},
      {"an address longer than any link's: its length, and the bytes that fit",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER, {attribute(IFLA_ADDRESS, overlongAddress)}), true,
       ARPHRD_ETHER, false, overlongAddress},
      {"the last attribute ends the message without its padding",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_ADDRESS, kEth0Address), attribute(IFLA_CARRIER, {1})}, 3),
       true, ARPHRD_ETHER, false, kEth0Address},
      {"another message type", linkMessage(RTM_NEWADDR, 4, ARPHRD_ETHER, {}), false, 0, false, {}},
      {"an index of 0", linkMessage(RTM_NEWLINK, 0, ARPHRD_ETHER, {}), false, 0, false, {}},
      {"a negative index", linkMessage(RTM_NEWLINK, -4, ARPHRD_ETHER, {}), false, 0, false, {}},
      {"too short for the link header",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER, {}, sizeof(ifinfomsg) - 4),
       false,
       0,
       false,
       {}},
      {"an attribute cut by the end of the message",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER, {attribute(IFLA_ADDRESS, kEth0Address)}, 4),
       false,
       0,
       false,
       {}},
      {"an attribute shorter than its header",
       linkMessage(RTM_NEWLINK, 4, ARPHRD_ETHER,
                   {attribute(IFLA_ADDRESS, kEth0Address), undersizedAttribute,
                    attribute(IFLA_MTU, Bytes(4, 0))}),
       false,
       0,
       false,
       {}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkDescription link;
    link.index = 99;
    ASSERT_EQ(readLinkMessage(c.message.header(), &link), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(link.index, 99u) << "a rejected message must leave the link alone";
      continue;
    }
    EXPECT_EQ(link.index, 4u);
    EXPECT_EQ(link.hardwareType, c.hardwareType);
    EXPECT_EQ(link.hasKind, c.hasKind);
    EXPECT_EQ(link.addressLength, c.address.size());
    const std::size_t kept = std::min(c.address.size(), kLinkAddressCapacity);
    EXPECT_EQ(keptAddress(link), Bytes(c.address.begin(), c.address.begin() + kept));
  }
}

// ---- Dump datagrams -----------------------------------------------------------------------

constexpr std::uint32_t kSequence = 0x5EED0001;
constexpr std::uint32_t kPort = 0x80001234;
// This request's answer, and messages that answer someone else.
const quon_test::MessageHeader kOwn{RTM_NEWLINK, NLM_F_MULTI, kSequence, kPort};
const quon_test::MessageHeader kOtherSequence{RTM_NEWLINK, NLM_F_MULTI, kSequence + 2, kPort};
const quon_test::MessageHeader kOtherPort{RTM_NEWLINK, NLM_F_MULTI, kSequence, kPort + 1};
const quon_test::MessageHeader kOwnInterrupted{RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                               kSequence, kPort};

Bytes hardware(int index) {
  return linkBody(index, ARPHRD_ETHER, {attribute(IFLA_ADDRESS, Bytes(6, index))});
}

struct DatagramCase {
  const char* name;
  Datagram datagram;
  std::size_t length;  // what the receive said; 0: the datagram's own size
  DumpDatagram result;
  std::vector<std::uint32_t> indexes;  // of the links appended
  bool disturbed;
};

TEST(DumpDatagram, TakesOnlyThisRequestsAnswerAndFailsOnWhatCannotBeRead) {
  const DatagramCase cases[] = {
      {"links, then the end",
       Datagram().add(kOwn, hardware(1)).add(kOwn, hardware(2)).done(kOwn),
       0,
       DumpDatagram::done,
       {1, 2},
       false},
      {"links, more to come",
       Datagram().add(kOwn, hardware(1)).add(kOwn, hardware(2)),
       0,
       DumpDatagram::partial,
       {1, 2},
       false},
      {"nothing at all", Datagram(), 0, DumpDatagram::partial, {}, false},
      {"answers to another sequence or port are passed over",
       Datagram()
           .add(kOtherSequence, hardware(7))
           .add(kOwn, hardware(1))
           .add(kOtherPort, hardware(8))
           .done(kOtherSequence)
           .done(kOtherPort),
       0,
       DumpDatagram::partial,
       {1},
       false},
      {"messages of other types are passed over",
       Datagram()
           .add({RTM_NEWADDR, NLM_F_MULTI, kSequence, kPort}, Bytes(8, 0))
           .add(kOwn, hardware(1))
           .add({NLMSG_NOOP, 0, kSequence, kPort}, {})
           .done(kOwn),
       0,
       DumpDatagram::done,
       {1},
       false},
      {"an interrupted dump is told",
       Datagram().add(kOwn, hardware(1)).add(kOwnInterrupted, hardware(2)).done(kOwn),
       0,
       DumpDatagram::done,
       {1, 2},
       true},
      {"only by its own messages",
       Datagram()
           .add({RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR, kSequence + 2, kPort}, hardware(9))
           .add(kOwn, hardware(1)),
       0,
       DumpDatagram::partial,
       {1},
       false},
      {"the end alone may carry the mark",
       Datagram().done({NLMSG_DONE, NLM_F_MULTI | NLM_F_DUMP_INTR, kSequence, kPort}),
       0,
       DumpDatagram::done,
       {},
       true},
      {"an acknowledgement is no answer",
       Datagram().error(kOwn, 0).add(kOwn, hardware(3)),
       0,
       DumpDatagram::partial,
       {3},
       false},
      {"an error answer",
       Datagram().add(kOwn, hardware(1)).error(kOwn, -EPERM),
       0,
       DumpDatagram::failed,
       {1},
       false},
      {"another request's error is not this one's",
       Datagram().error(kOtherSequence, -EPERM).add(kOwn, hardware(1)),
       0,
       DumpDatagram::partial,
       {1},
       false},
      {"an error message too short to hold its code",
       Datagram().add({NLMSG_ERROR, 0, kSequence, kPort}, Bytes(2, 0)),
       0,
       DumpDatagram::failed,
       {},
       false},
      {"a link message that cannot be read shifts no link: the dump fails",
       Datagram()
           .add(kOwn, hardware(1))
           .add(kOwn, linkBody(2, ARPHRD_ETHER, {attribute(IFLA_ADDRESS, Bytes(6, 2))}), 4)
           .add(kOwn, hardware(3)),
       0,
       DumpDatagram::failed,
       {1},
       false},
      {"a datagram cut inside a message",
       Datagram().add(kOwn, hardware(1)).add(kOwn, hardware(2)),
       Datagram().add(kOwn, hardware(1)).size() + 20,
       DumpDatagram::failed,
       {1},
       false},
      {"a length that claims more than the datagram holds",
       Datagram().add(kOwn, hardware(1)).add(kOwn, hardware(2)),
       0x80000000u,
       DumpDatagram::failed,
       {},
       false},
  };
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LinkDescription> links;
    bool disturbed = false;
    const std::size_t length = c.length == 0 ? c.datagram.size() : c.length;
    // The receive buffer is at least as large as the length it reports for a whole datagram.
    Bytes buffer = c.datagram.bytes();
    if (length <= 1 << 16) buffer.resize(std::max(buffer.size(), length));
    std::vector<std::uint32_t> words((buffer.size() + 3) / 4);
    std::copy(buffer.begin(), buffer.end(), reinterpret_cast<std::uint8_t*>(words.data()));
    EXPECT_EQ(readDumpDatagram(reinterpret_cast<const std::uint8_t*>(words.data()), length,
                               kSequence, kPort, &links, &disturbed),
              c.result);
    std::vector<std::uint32_t> indexes;
    for (const LinkDescription& link : links) indexes.push_back(link.index);
    EXPECT_EQ(indexes, c.indexes);
    EXPECT_EQ(disturbed, c.disturbed);
  }
}

// ---- The first adapter ----------------------------------------------------------------------

LinkDescription link(std::uint32_t index, std::uint16_t type, bool hasKind, Bytes address) {
  LinkDescription description;
  description.index = index;
  description.hardwareType = type;
  description.hasKind = hasKind;
  description.addressLength = static_cast<std::uint16_t>(address.size());
  std::copy_n(address.begin(), std::min(address.size(), kLinkAddressCapacity), description.address);
  return description;
}

constexpr bool kHardware = false;
constexpr bool kOfAKind = true;
const Bytes kLoopbackAddress(6, 0);
const Bytes kIfb0Address = {0x06, 0x96, 0x17, 0x4e, 0xc3, 0xee};
const Bytes kIfb1Address = {0x36, 0x54, 0x5e, 0x9d, 0x85, 0xea};

struct FirstAdapterCase {
  const char* name;
  std::vector<LinkDescription> links;  // as the kernel lists them
  std::optional<Bytes> address;        // nullopt: no adapter address
};

TEST(FirstAdapterAddress, HardwareFirstThenLinksOfAKindEachByIndex) {
  const FirstAdapterCase cases[] = {
      {"this machine: hardware ahead of virtual links at lower indexes",
       {link(1, ARPHRD_LOOPBACK, kHardware, kLoopbackAddress),
        link(2, ARPHRD_ETHER, kOfAKind, kIfb0Address),
        link(3, ARPHRD_ETHER, kOfAKind, kIfb1Address),
        link(4, ARPHRD_ETHER, kHardware, kEth0Address)},
       kEth0Address},
      {"hardware by index, whatever the kernel's order",
       {link(20, ARPHRD_ETHER, kOfAKind, Bytes(6, 20)),
        link(7, ARPHRD_ETHER, kHardware, Bytes(6, 7)),
        link(10, ARPHRD_ETHER, kOfAKind, Bytes(6, 10)),
        link(5, ARPHRD_ETHER, kHardware, Bytes(6, 5))},
       Bytes(6, 5)},
      {"links of a kind by index when no hardware has an address",
       {link(20, ARPHRD_ETHER, kOfAKind, Bytes(6, 20)),
        link(3, ARPHRD_INFINIBAND, kHardware, Bytes(20, 3)),
        link(10, ARPHRD_ETHER, kOfAKind, Bytes(6, 10)),
        link(12, ARPHRD_ETHER, kOfAKind, Bytes(6, 12))},
       Bytes(6, 10)},
      {"IEEE 802 is Ethernet-like",
       {link(8, ARPHRD_ETHER, kHardware, Bytes(6, 8)),
        link(3, ARPHRD_IEEE802, kHardware, Bytes(6, 3))},
       Bytes(6, 3)},
      {"only a 6-byte address: empty and longer ones are passed over",
       {link(4, ARPHRD_ETHER, kHardware, {}), link(5, ARPHRD_ETHER, kHardware, Bytes(8, 5)),
        link(6, ARPHRD_ETHER, kHardware, Bytes(40, 6)),
        link(7, ARPHRD_ETHER, kHardware, Bytes(5, 7)),
        link(9, ARPHRD_ETHER, kOfAKind, Bytes(6, 9))},
       Bytes(6, 9)},
      {"loopback's six zero bytes are no adapter address",
       {link(1, ARPHRD_LOOPBACK, kHardware, kLoopbackAddress)},
       std::nullopt},
      {"links that are not Ethernet-like have none, whatever their address",
       {link(2, ARPHRD_NONE, kOfAKind, {}), link(3, ARPHRD_TUNNEL, kOfAKind, {10, 0, 0, 1}),
        link(4, ARPHRD_INFINIBAND, kHardware, Bytes(20, 0x5A)),
        link(5, ARPHRD_SIT, kOfAKind, Bytes(6, 1)), link(6, ARPHRD_PPP, kOfAKind, {}),
        link(7, ARPHRD_IEEE80211_RADIOTAP, kHardware, Bytes(6, 7))},
       std::nullopt},
      {"no links", {}, std::nullopt},
      {"the address's own bytes",
       {link(2, ARPHRD_ETHER, kHardware, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
       Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
  };
  for (const FirstAdapterCase& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterAddress address;
    address.fill(0xEE);
    const bool found = firstAdapterAddress(c.links, &address);
    ASSERT_EQ(found, c.address.has_value());
    if (found) {
      EXPECT_EQ(Bytes(address.begin(), address.end()), *c.address);
    }
  }
}

}  // namespace
