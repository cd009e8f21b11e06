// The pure half of the adapter address: link messages read from crafted bytes (attributes that
// lie about their length, nested link information, addresses of every length), dump datagrams
// sorted into this request's answer and everything else, and the choice of the first adapter
// among the links read.
//
// The choice decides which address servers have stored for a machine, so its rule is checked
// case by case: hardware before links with a kind; among hardware, USB last, then by parent
// device name, then by index; a hardware link's permanent address before its current one; only a
// 6-byte Ethernet-like address, never loopback. The events of a machine's life that must not move
// the address (a randomised Wi-Fi address, a dock at boot, drivers probing in another order, a
// bond enslaving in another order) are dumps as the kernel would send them at each moment, and
// the worlds the index rule already kept stable keep their address.
#include "linux/link_messages.h"

#include <linux/if_arp.h>
#include <linux/if_link.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link_message_bytes.h"
#include "source_description.h"

namespace {

using quon_test::attribute;
using quon_test::Bytes;
using quon_test::Datagram;
using quon_test::linkBody;
using quon_test::LinkFields;
using quon_test::nest;
using quon_test::text;

// ---- One link message -----------------------------------------------------------------------

// A single link message; `cut` bytes are taken off the end of what nlmsg_len claims.
Datagram linkMessage(std::uint16_t messageType, int index, std::uint16_t hardwareType,
                     const std::vector<Bytes>& attributes, std::size_t cut = 0) {
  // Only the type is given, so the flags, sequence and port keep MessageHeader's defaults.
  // readLinkMessage is handed no sequence or port to match, so these cases cannot depend on them.
  Datagram message;
  message.add({messageType}, linkBody(index, hardwareType, attributes), cut);
  return message;
}

// Six bytes that are not all zero, so a link carrying them qualifies as an adapter. They differ
// from the other named addresses, so in the choice tests the address found tells which link was
// chosen.
const Bytes kEth0Address = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01};

// One message and what reading it must give. For a rejected message the loop goes on to the next
// case before the fields after `accepted` are looked at, so their values there carry no
// expectation.
struct MessageCase {
  const char* name;
  Datagram message;
  bool accepted;
  std::uint16_t hardwareType;
  bool hasKind;
  // The address as sent, not as kept. For the 40-byte address the test cuts this down to
  // kLinkAddressCapacity itself, while the reported length is compared with the full size.
  Bytes address;
};

// The address bytes `link` keeps.
Bytes keptAddress(const LinkDescription& link) {
  // addressLength is the length the message gave and can exceed the array: 40 for the overlong
  // address. Without the minimum this would read past the end of `link.address`.
  return Bytes(link.address,
               link.address + std::min<std::size_t>(link.addressLength, kLinkAddressCapacity));
}

// Every message that should be accepted is for link 4, and each case runs on a fresh
// LinkDescription, so nothing read from one message can satisfy the checks of the next.
TEST(LinkMessage, ReadsIndexTypeAddressAndKind) {
  const Bytes infinibandAddress(20, 0x5A);
  Bytes overlongAddress(40);
  for (std::size_t i = 0; i < overlongAddress.size(); ++i) {
    // The bytes run from 1 to 40 without repeating, so keeping the wrong stretch of the address
    // would show. A single repeated value would hide that.
    overlongAddress[i] = static_cast<std::uint8_t>(i + 1);
  }
  // rta_len 2: shorter than the attribute header itself.
  const Bytes undersizedAttribute = {2, 0, IFLA_MTU, 0};
  // The cuts are exact. IFLA_CARRIER is 4 header bytes and 1 of payload, padded to 8, so a cut of
  // 3 removes only the padding and the message stays valid. IFLA_ADDRESS is 10 bytes padded to 12,
  // so a cut of 4 leaves 8 where rta_len says 10. The link header is 16 bytes, and a cut of 12
  // leaves 4. The undersized attribute is followed by a valid one: a reader that merely stepped
  // over its aligned 4 bytes would wrongly accept the message.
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
    // No message here has index 99, so a reader that wrote the index before finding the message
    // bad would be caught by the check below.
    link.index = 99;
    // A fatal check, because the expectations below are chosen by `c.accepted` and would mean
    // nothing if the reader had decided otherwise.
    ASSERT_EQ(readLinkMessage(c.message.header(), &link), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(link.index, 99u) << "a rejected message must leave the link alone";
      continue;
    }
    EXPECT_EQ(link.index, 4u);
    EXPECT_EQ(link.hardwareType, c.hardwareType);
    EXPECT_EQ(link.hasKind, c.hasKind);
    // The length is the one sent, even where fewer bytes are kept. An overlong address can
    // therefore never pass for a 6-byte one when the adapter is chosen.
    EXPECT_EQ(link.addressLength, c.address.size());
    const std::size_t kept = std::min(c.address.size(), kLinkAddressCapacity);
    EXPECT_EQ(keptAddress(link), Bytes(c.address.begin(), c.address.begin() + kept));
  }
}

// The device side of a link: permanent address, parent name and USB mark. As in MessageCase, the
// fields after `accepted` count only for accepted messages.
struct DeviceCase {
  const char* name;
  std::vector<Bytes> attributes;
  bool accepted;
  // The length as sent, which is separate from the number of bytes below: the 40-byte case expects
  // 40 here and only kLinkAddressCapacity bytes there.
  std::uint16_t permanentAddressLength;
  Bytes permanentAddress;  // the bytes kept
  std::string parentName;  // as kept
  bool onUsb;
};

// A string attribute's payload of exactly these bytes (NULs inside, or no NUL at the end).
Bytes raw(std::string_view bytes) {
  // Unlike text(), this adds no NUL. The callers that put a NUL inside pass an explicit length, as
  // in ("usb\0pci", 7), because a view made from the bare literal would end at the first NUL.
  return Bytes(bytes.begin(), bytes.end());
}

// `attribute` with its header's length changed to `length`.
Bytes claiming(std::uint16_t length, Bytes attribute) {
  // rta_len is the first field of rtattr, in the machine's own byte order, so overwriting the
  // first two bytes is enough. The storage keeps its size: a 6-byte address attribute still
  // occupies 12 bytes while claiming 40. The argument must hold at least two bytes, which anything
  // made by attribute() does.
  std::memcpy(attribute.data(), &length, sizeof length);
  return attribute;
}

TEST(LinkMessage, ReadsThePermanentAddressAndTheParentDevice) {
  // Has to stay longer than kParentNameCapacity, or the case that uses it would no longer test
  // that a name is cut.
  const std::string longName(60, 'p');
  std::string longerThanALength;  // more than 255 bytes: its length fits no byte
  // Thirty times ten bytes make 300. Narrowed to one byte that would become 44, a plausible but
  // wrong length, so the expected result is the capacity's worth of leading bytes.
  for (int i = 0; i < 30; ++i) longerThanALength += "0000:03:00";
  Bytes overlongAddress(40);
  for (std::size_t i = 0; i < overlongAddress.size(); ++i) {
    // The values run from 0x80 to 0xA7, each once and none of them found in kEth0Address, so a
    // mix-up of the permanent and the current address, or of which bytes are kept, would show.
    overlongAddress[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  // Each case carries this current address, and the loop checks that it is still read correctly
  // beside the permanent one, whichever comes first in the message.
  const Bytes address = attribute(IFLA_ADDRESS, kEth0Address);
  // In the case where the last of each attribute counts, the bus goes from "usb" to "pci", so the
  // USB mark must be cleared again and not only set, and the name goes from the eight bytes of
  // "virtio10" to the four of "pci1", so its length must shrink with it. The two attributes that
  // claim too much come last in their messages, so nothing follows that could supply the bytes
  // they claim.
  const DeviceCase cases[] = {
      {"none of them, as from a kernel before they were given", {address}, true, 0, {}, "", false},
      {"this machine's virtio NIC",
       {address, attribute(IFLA_PERM_ADDRESS, kEth0Address),
        attribute(IFLA_PARENT_DEV_NAME, text("virtio2")),
        attribute(IFLA_PARENT_DEV_BUS_NAME, text("virtio"))},
       true,
       6,
       kEth0Address,
       "virtio2",
       false},
      {"a USB NIC",
       {address, attribute(IFLA_PARENT_DEV_NAME, text("2-1.4:1.0")),
        attribute(IFLA_PARENT_DEV_BUS_NAME, text("usb"))},
       true,
       0,
       {},
       "2-1.4:1.0",
       true},
      {"a bus name without its NUL is read to the attribute's end",
       {address, attribute(IFLA_PARENT_DEV_BUS_NAME, raw("usb"))},
       true,
       0,
       {},
       "",
       true},
      {"a bus name is the text before its NUL",
       {address, attribute(IFLA_PARENT_DEV_BUS_NAME, raw(std::string_view("usb\0pci", 7)))},
       true,
       0,
       {},
       "",
       true},
      {"buses only named like USB are not",
       {address, attribute(IFLA_PARENT_DEV_BUS_NAME, text("usb2"))},
       true,
       0,
       {},
       "",
       false},
      {"nor is a prefix of its name",
       {address, attribute(IFLA_PARENT_DEV_BUS_NAME, text("us"))},
       true,
       0,
       {},
       "",
       false},
      {"nor the name in capitals",
       {address, attribute(IFLA_PARENT_DEV_BUS_NAME, text("USB"))},
       true,
       0,
       {},
       "",
       false},
      {"nor a name hidden behind a NUL",
       {address, attribute(IFLA_PARENT_DEV_BUS_NAME, raw(std::string_view("\0usb", 4)))},
       true,
       0,
       {},
       "",
       false},
      {"an empty bus attribute",
       {address, attribute(IFLA_PARENT_DEV_BUS_NAME, {})},
       true,
       0,
       {},
       "",
       false},
      {"a parent name without its NUL is read to the attribute's end",
       {address, attribute(IFLA_PARENT_DEV_NAME, raw("virtio2"))},
       true,
       0,
       {},
       "virtio2",
       false},
      {"a parent name ends at its first NUL",
       {address, attribute(IFLA_PARENT_DEV_NAME, raw(std::string_view("ab\0cd", 5)))},
       true,
       0,
       {},
       "ab",
       false},
      {"an empty parent name is none",
       {address, attribute(IFLA_PARENT_DEV_NAME, text(""))},
       true,
       0,
       {},
       "",
       false},
      {"a parent name longer than the capacity keeps its first bytes",
       {address, attribute(IFLA_PARENT_DEV_NAME, text(longName.c_str()))},
       true,
       0,
       {},
       longName.substr(0, kParentNameCapacity),
       false},
      {"and so does one whose length fits no byte",
       {address, attribute(IFLA_PARENT_DEV_NAME, raw(longerThanALength))},
       true,
       0,
       {},
       longerThanALength.substr(0, kParentNameCapacity),
       false},
      {"a 20-byte permanent address",
       {address, attribute(IFLA_PERM_ADDRESS, Bytes(20, 0x5A))},
       true,
       20,
       Bytes(20, 0x5A),
       "",
       false},
      {"a permanent address longer than any link's: its length, and the bytes that fit",
       {address, attribute(IFLA_PERM_ADDRESS, overlongAddress)},
       true,
       40,
       Bytes(overlongAddress.begin(), overlongAddress.begin() + kLinkAddressCapacity),
       "",
       false},
      {"an empty permanent address",
       {address, attribute(IFLA_PERM_ADDRESS, {})},
       true,
       0,
       {},
       "",
       false},
      {"the last of each attribute counts",
       {attribute(IFLA_PERM_ADDRESS, Bytes(6, 1)),
        attribute(IFLA_PARENT_DEV_NAME, text("virtio10")),
        attribute(IFLA_PARENT_DEV_BUS_NAME, text("usb")), address,
        attribute(IFLA_PERM_ADDRESS, Bytes(6, 2)), attribute(IFLA_PARENT_DEV_NAME, text("pci1")),
        attribute(IFLA_PARENT_DEV_BUS_NAME, text("pci"))},
       true,
       6,
       Bytes(6, 2),
       "pci1",
       false},
      {"a permanent address that claims more than the message holds",
       {address, claiming(40, attribute(IFLA_PERM_ADDRESS, Bytes(6, 1)))},
       false,
       0,
       {},
       "",
       false},
      {"a parent name that does",
       {address, claiming(200, attribute(IFLA_PARENT_DEV_NAME, text("virtio2")))},
       false,
       0,
       {},
       "",
       false},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // linkBody simply joins its parts, so handing it one part that already holds all attributes
    // gives the same bytes as handing them over one by one.
    Bytes attributes;
    for (const Bytes& part : c.attributes)
      attributes.insert(attributes.end(), part.begin(), part.end());
    Datagram message;
    message.add({RTM_NEWLINK}, linkBody(4, ARPHRD_ETHER, {attributes}));
    LinkDescription link;
    link.index = 99;
    ASSERT_EQ(readLinkMessage(message.header(), &link), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(link.index, 99u) << "a rejected message must leave the link alone";
      continue;
    }
    EXPECT_EQ(keptAddress(link), kEth0Address);
    EXPECT_EQ(link.permanentAddressLength, c.permanentAddressLength);
    // This reads as many bytes as the case expects, so an expected address must never be longer
    // than the capacity. Where none is expected, the comparison is of two empty ranges and the
    // length check above does the work.
    EXPECT_EQ(Bytes(link.permanentAddress, link.permanentAddress + c.permanentAddress.size()),
              c.permanentAddress);
    // The name is taken by its length and not up to a NUL, so a name that fills the whole capacity
    // is compared correctly.
    EXPECT_EQ(std::string(link.parentName, link.parentNameLength), c.parentName);
    EXPECT_EQ(link.onUsb, c.onUsb);
  }
}

// ---- Dump datagrams -----------------------------------------------------------------------

constexpr std::uint32_t kSequence = 0x5EED0001;
// Neither this nor the sequence is 0, the default in MessageHeader, so a message built without
// them cannot pass for an answer to this request.
constexpr std::uint32_t kPort = 0x80001234;
// This request's answer, and messages that answer someone else.
const quon_test::MessageHeader kOwn{RTM_NEWLINK, NLM_F_MULTI, kSequence, kPort};
// This and the next header each differ from kOwn in one field only, which shows that a wrong
// sequence alone, or a wrong port alone, is enough for a message to be passed over.
const quon_test::MessageHeader kOtherSequence{RTM_NEWLINK, NLM_F_MULTI, kSequence + 2, kPort};
const quon_test::MessageHeader kOtherPort{RTM_NEWLINK, NLM_F_MULTI, kSequence, kPort + 1};
// The kernel sets NLM_F_DUMP_INTR when what it lists changed during the dump, so the list may be
// inconsistent. The reader still takes the links and reports the mark through `disturbed`, leaving
// the decision to its caller.
const quon_test::MessageHeader kOwnInterrupted{RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR,
                                               kSequence, kPort};

Bytes hardware(int index) {
  // The address is the index repeated six times. The body is 16 bytes of link header and 12 of
  // attribute, which with the 16-byte netlink header makes a message of 44 bytes, the size the cut
  // cases below count on.
  return linkBody(index, ARPHRD_ETHER, {attribute(IFLA_ADDRESS, Bytes(6, index))});
}

// One received datagram and what must be known after reading it. The links and the mark are
// checked for failures too, so the table also fixes what a failed read leaves behind.
struct DatagramCase {
  const char* name;
  Datagram datagram;
  // Using 0 for "the datagram's own size" loses no case, since the empty datagram's own size is 0
  // as well.
  std::size_t length;  // what the receive said; 0: the datagram's own size
  DumpDatagram result;
  // Compared in order. A failed datagram keeps the links read before the bad message, so a caller
  // must go by the result and not by whether the list has anything in it.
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
      {"an end that carries an error: the dump broke off and may lack links",
       Datagram().add(kOwn, hardware(1)).done(kOwn, -EMSGSIZE),
       0,
       DumpDatagram::brokenOff,
       {1},
       false},
      {"any negative code counts as one",
       Datagram().done(kOwn, -1),
       0,
       DumpDatagram::brokenOff,
       {},
       false},
      {"an end too short to hold a code is an end",
       Datagram().add(kOwn, hardware(1)).add({NLMSG_DONE, NLM_F_MULTI, kSequence, kPort}, {}),
       0,
       DumpDatagram::done,
       {1},
       false},
      {"another request's broken end is not this one's",
       Datagram().done(kOtherSequence, -EMSGSIZE).add(kOwn, hardware(1)),
       0,
       DumpDatagram::partial,
       {1},
       false},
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
  // Makes a link as if it had been read, without going through a message. The bus, the parent name
  // and the permanent address keep their defaults, so the cases built with it turn on type, kind,
  // address length and index alone.
  LinkDescription description;
  description.index = index;
  description.hardwareType = type;
  description.hasKind = hasKind;
  // The full length is stored while the copy below stops at the capacity, just as the message
  // reader leaves it. The 40-byte address in the cases thus arrives as length 40 with fewer bytes
  // kept.
  description.addressLength = static_cast<std::uint16_t>(address.size());
  std::copy_n(address.begin(), std::min(address.size(), kLinkAddressCapacity), description.address);
  return description;
}

// Names for the `hasKind` argument of link(), so that the cases read as hardware or virtual links.
constexpr bool kHardware = false;
constexpr bool kOfAKind = true;
// Six bytes long, so its length does not rule it out; the link's type has to.
const Bytes kLoopbackAddress(6, 0);
const Bytes kIfb0Address = {0x06, 0x96, 0x17, 0x4e, 0xc3, 0xee};
const Bytes kIfb1Address = {0x36, 0x54, 0x5e, 0x9d, 0x85, 0xea};

// Links handed straight to the choice, and the address it must give. The order of the list is part
// of the case, since it must not affect the result.
struct FirstAdapterCase {
  const char* name;
  std::vector<LinkDescription> links;  // as the kernel lists them
  std::optional<Bytes> address;        // nullopt: no adapter address
};

TEST(FirstAdapterAddress, HardwareFirstThenLinksOfAKindEachByIndex) {
  // Links that cannot be an adapter drop out before the order counts. In the third case the
  // InfiniBand link is hardware and has the lowest index, 3, but its address has 20 bytes, so the
  // choice falls to the links of a kind and takes 10 from 20, 10 and 12. In the second case
  // hardware 7 is listed before hardware 5, and 5 still wins.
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
    // No case expects six bytes of 0xEE, so a call that reports success without writing the
    // address would be caught.
    address.fill(0xEE);
    const bool found = firstAdapterAddress(c.links, &address);
    // Fatal, and needed before the comparison below: it makes sure that whenever an address was
    // found the case also has one, so the optional is never read while empty.
    ASSERT_EQ(found, c.address.has_value());
    if (found) {
      EXPECT_EQ(Bytes(address.begin(), address.end()), *c.address);
    }
  }
}

// ---- Device names ---------------------------------------------------------------------------

int sign(int value) {
  // The comparison promises only the sign of its result. Reducing it to -1, 0 or 1 lets it be
  // compared with a table and negated for the opposite order.
  return (value > 0) - (value < 0);
}

// Two names and their order. A tie does not mean the names are identical: "virtio02" and "virtio2"
// tie, and the choice of adapter then falls to the index.
struct NameCase {
  const char* a;
  const char* b;
  int order;  // -1: a first, 0: a tie, 1: b first
};

TEST(DeviceNames, CompareAsTheKernelNumbersDevices) {
  // A digit run ends at the first byte that is not a decimal digit, which explains the hexadecimal
  // rows. "1f" against "14" compares 1 with 14, so "1f" comes first; "0a" against "09" compares 0
  // with 9, so "0a" comes first. In the row past 64 bits the second number is 2 to the power of
  // 64, which a 64-bit counter would turn into 0 and so put first.
  const NameCase cases[] = {
      // Digit runs by their value.
      {"virtio2", "virtio10", -1},
      {"virtio9", "virtio10", -1},
      {"virtio10", "virtio11", -1},
      {"1-1.2:1.0", "1-1.10:1.0", -1},  // USB ports
      {"1-9:1.0", "2-1:1.0", -1},
      {"d18446744073709551615", "d18446744073709551616", -1},  // past 64 bits
      {"d99999999999999999999999", "d1000", 1},
      // PCI addresses: fixed-width fields, hexadecimal; numbers where they are decimal digits.
      {"0000:03:00.0", "0000:04:00.0", -1},
      {"0000:03:00.0", "0000:03:00.1", -1},
      {"0000:04:00.0", "0000:10:00.0", -1},
      {"0001:00:00.0", "0000:ff:00.0", 1},
      // Hexadecimal digits beyond 9 end a run: an order of the names' own, as fixed as any.
      {"0000:00:1f.6", "0000:00:14.3", -1},
      {"0000:0a:00.0", "0000:09:00.0", -1},
      // Equal names, and names equal but for leading zeros.
      {"virtio2", "virtio2", 0},
      {"0000:03:00.0", "0000:03:00.0", 0},
      {"", "", 0},
      {"virtio02", "virtio2", 0},
      {"a0", "a000", 0},
      {"0", "000", 0},
      {"virtio007", "virtio10", -1},
      {"virtio010", "virtio9", 1},
      // A prefix first.
      {"", "a", -1},
      {"virtio", "virtio2", -1},
      {"1-1", "1-1.2", -1},
      {"1-1.2", "1-1.2:1.0", -1},
      {"0", "0a", -1},
      {"a0", "a0b", -1},
      // Between a digit and any other byte, the bytes' values.
      {"a-", "a0", -1},
      {"a9", "a:", -1},
      {"a9", "aa", -1},
      {"x-1", "x1", -1},
      {"a\xff", "az", 1},  // bytes above 0x7f are no digits and compare unsigned
      {"\x80", "\x7f", 1},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    EXPECT_EQ(sign(compareDeviceNames(c.a, c.b)), c.order);
    // Each row is also checked with its names swapped, which catches a comparison that handles a
    // prefix, a zero or a high byte on one side only.
    EXPECT_EQ(sign(compareDeviceNames(c.b, c.a)), -c.order);
  }
}

// The first adapter is the least link in a scan, so the kernel's listing order is without effect
// only if the comparison is a strict weak order: never a before a, never both a before b and b
// before a, and both "before" and "tie" transitive.
TEST(DeviceNames, AreAStrictWeakOrder) {
  // The list mixes names that tie, such as "0", "00" and "000", with names that go on after tied
  // runs, such as "a0b", "a00b" and "a0a". Those are where a rule for leading zeros would most
  // easily break transitivity. New forms of device name belong here as well as in the table above.
  const std::string_view names[] = {
      "",
      "0",
      "00",
      "000",
      "01",
      "1",
      "10",
      "2",
      "a",
      "a0",
      "a00",
      "a01",
      "a1",
      "a10",
      "a2",
      "aa",
      "a-",
      "a:",
      "a0b",
      "a00b",
      "a0a",
      "virtio",
      "virtio2",
      "virtio02",
      "virtio10",
      "virtio9",
      "0000:03:00.0",
      "0000:04:00.0",
      "0000:0a:00.0",
      "0000:09:00.0",
      "0000:00:1f.6",
      "0000:00:14.3",
      "1-1",
      "1-1.2",
      "1-1.10:1.0",
      "1-1.2:1.0",
      "2-1:1.0",
      "x\xff",
      "x9",
      "x99999999999999999999",
      "x0099999999999999999999",
  };
  for (const std::string_view a : names) {
    EXPECT_EQ(compareDeviceNames(a, a), 0) << a;
    for (const std::string_view b : names) {
      const int ab = sign(compareDeviceNames(a, b));
      // Equal and opposite results cover two rules at once: a and b cannot both come first, and a
      // tie holds from both sides.
      ASSERT_EQ(ab, -sign(compareDeviceNames(b, a))) << a << " against " << b;
      for (const std::string_view c : names) {
        const int bc = sign(compareDeviceNames(b, c));
        const int ac = sign(compareDeviceNames(a, c));
        // Equal signs cover "before", "after" and "tie" in one check. Opposite signs say nothing
        // about a and c. A tie followed by "before" needs no check of its own, because that result
        // follows from the other rules once they hold for every triple.
        if (ab == bc) {
          ASSERT_EQ(ac, ab) << a << ", " << b << ", " << c;
        }
      }
    }
  }
}

// ---- The first adapter of a dump, as the kernel sends it ------------------------------------

// Which attributes the kernel puts in a link message: all of them (Linux 5.14 on), the permanent
// address but no parent device (5.6 to 5.13: Debian 11's 5.10), or neither (before 5.6: RHEL 8's
// 4.18, Debian 10's 4.19, Ubuntu 20.04's 5.4).
enum class Kernel { current, withoutParents, withoutEither };

// The ethtool ioctl and sysfs of a machine whose links are `links`: each answers what the link's
// attributes say on a current kernel (ETHTOOL_GPERMADDR gives zeros for a link without a
// permanent address, as the kernel's ioctl does); with `answers` false, neither gives anything,
// as where the ioctl is refused and sysfs is not mounted. Counts what it is asked, by index.
class FakeFallbacks final : public LinkFallbacks {
 public:
  explicit FakeFallbacks(const std::vector<LinkFields>& links, bool answers = true)
      : links_(links), answers_(answers) {}

  void findParentDevice(LinkDescription* link) override {
    parentsAsked.push_back(link->index);
    const LinkFields* fields = find(link->index);
    if (!answers_ || !fields || !fields->parentName) return;
    setParentDevice(fields->parentName, fields->parentBus ? fields->parentBus : "", link);
  }

  void findPermanentAddress(LinkDescription* link) override {
    permanentAsked.push_back(link->index);
    const LinkFields* fields = find(link->index);
    if (!answers_ || !fields) return;
    const Bytes permanent = fields->permanentAddress.value_or(Bytes(6, 0));
    link->permanentAddressLength = static_cast<std::uint16_t>(permanent.size());
    std::copy(permanent.begin(), permanent.end(), link->permanentAddress);
  }

  std::vector<std::uint32_t> parentsAsked;
  std::vector<std::uint32_t> permanentAsked;

 private:
  const LinkFields* find(std::uint32_t index) const {
    for (const LinkFields& fields : links_) {
      if (static_cast<std::uint32_t>(fields.index) == index) return &fields;
    }
    return nullptr;
  }

  const std::vector<LinkFields>& links_;
  bool answers_;
};

// `links` as `kernel` describes them in its messages.
std::vector<LinkFields> asSentBy(Kernel kernel, std::vector<LinkFields> links) {
  for (LinkFields& link : links) {
    if (kernel == Kernel::current) continue;
    link.parentName = nullptr;
    link.parentBus = nullptr;
    if (kernel == Kernel::withoutEither) link.permanentAddress = std::nullopt;
  }
  return links;
}

// The links of a dump of `links` in this order, read from the kernel's datagram.
std::vector<LinkDescription> readDump(const std::vector<LinkFields>& links) {
  Datagram datagram;
  for (const LinkFields& link : links) datagram.add(kOwn, linkBody(link));
  datagram.done(kOwn);
  std::vector<LinkDescription> read;
  bool disturbed = false;
  if (readDumpDatagram(datagram.data(), datagram.size(), kSequence, kPort, &read, &disturbed) !=
          DumpDatagram::done ||
      read.size() != links.size()) {
    ADD_FAILURE() << "the dump could not be read";
    read.clear();
  }
  return read;
}

// The first adapter's address of a dump of `links` in this order, through the reading of the
// datagram; nullopt for none.
std::optional<Bytes> firstOfDump(const std::vector<LinkFields>& links) {
  AdapterAddress address;
  if (!firstAdapterAddress(readDump(links), &address)) return std::nullopt;
  return Bytes(address.begin(), address.end());
}

// The same, as `kernel` sends the dump, with `fallbacks` asked for what its messages lack.
std::optional<Bytes> firstOfDump(const std::vector<LinkFields>& links, Kernel kernel,
                                 LinkFallbacks& fallbacks) {
  std::vector<LinkDescription> read = readDump(asSentBy(kernel, links));
  const LinkDescription* first = firstAdapter(read, fallbacks);
  if (!first) return std::nullopt;
  const AdapterAddress address = choiceOf(*first).address;
  return Bytes(address.begin(), address.end());
}

// One machine at the moments of an event, each a dump; the first adapter must be the same at all.
struct WorldCase {
  // Each inner list of `moments` is one complete dump, and a single expected address covers them
  // all.
  const char* name;
  std::vector<std::vector<LinkFields>> moments;
  std::optional<Bytes> address;
};

void checkWorlds(const std::vector<WorldCase>& worlds) {
  for (const WorldCase& world : worlds) {
    SCOPED_TRACE(world.name);
    for (std::size_t moment = 0; moment < world.moments.size(); ++moment) {
      SCOPED_TRACE("moment " + std::to_string(moment + 1));
      std::vector<LinkFields> links = world.moments[moment];
      EXPECT_EQ(firstOfDump(links), world.address);
      // Indexes are unique in a dump, so the order the kernel lists them in is without effect.
      std::reverse(links.begin(), links.end());
      EXPECT_EQ(firstOfDump(links), world.address) << "listed in reverse";
      // The same machine gives the same address on every kernel, the older ones answering
      // through the ioctl and sysfs what their messages lack.
      for (const Kernel kernel : {Kernel::current, Kernel::withoutParents, Kernel::withoutEither}) {
        FakeFallbacks fallbacks(links);
        EXPECT_EQ(firstOfDump(links, kernel, fallbacks), world.address)
            << "kernel " << static_cast<int>(kernel);
      }
    }
  }
}

// These addresses all have six bytes and are not all zero, so each of them could be chosen and the
// result tells which link won. The two port addresses differ only in their last byte.
const Bytes kBuiltInAddress = {0x8c, 0x16, 0x45, 0x01, 0x02, 0x03};
const Bytes kDockAddress = {0x00, 0xe0, 0x4c, 0x68, 0x00, 0x01};
const Bytes kWifiAddress = {0x3c, 0x6a, 0xa7, 0x12, 0x34, 0x56};
const Bytes kPort0Address = {0x00, 0x1b, 0x21, 0xaa, 0x00, 0x00};
const Bytes kPort1Address = {0x00, 0x1b, 0x21, 0xaa, 0x00, 0x01};

LinkFields loopback() {
  // It has no kind, so if its type did not rule it out it would count as hardware and come ahead
  // of the veth in the container's world.
  return {.index = 1, .address = kLoopbackAddress, .hardwareType = ARPHRD_LOOPBACK};
}

// A NIC backed by a device on `bus`; its permanent address is its current one unless given.
LinkFields nic(int index, const char* bus, const char* parent, Bytes address,
               std::optional<Bytes> permanent = std::nullopt) {
  // A link made here always has a permanent address, so a test that needs a NIC without one must
  // clear it afterwards. The bus and parent name are kept as pointers, not copied, so the strings
  // passed must outlive the link.
  return {.index = index,
          .address = address,
          .permanentAddress = permanent ? *permanent : address,
          .parentBus = bus,
          .parentName = parent};
}

LinkFields ofKind(int index, const char* kind, Bytes address) {
  // Gives no permanent address, no bus and no parent name, so such a link can offer only its
  // current address.
  return {.index = index, .address = address, .kind = kind};
}

// A port of `bond` carrying `current`, the address of the port the bond enslaved first.
LinkFields bondPort(LinkFields port, const Bytes& current) {
  // The port is a copy, so the caller's link stays as it was. Only the current address is
  // replaced: the permanent one remains the port's own and is what keeps the result stable. The
  // port kind is sent as IFLA_INFO_SLAVE_KIND, which does not make the link one of a kind, so the
  // port still counts as hardware.
  port.address = current;
  port.portKind = "bond";
  return port;
}

TEST(FirstAdapterOfADump, OrdinaryEventsKeepTheAddress) {
  // Current addresses for the Wi-Fi NIC on two networks. Its permanent address stays kWifiAddress
  // in each moment, and that is the one expected.
  const Bytes random1 = {0x5e, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Bytes random2 = {0xd2, 0x9a, 0x08, 0x71, 0x6c, 0x0e};
  const LinkFields port0 = nic(2, "pci", "0000:03:00.0", kPort0Address);
  const LinkFields port1 = nic(3, "pci", "0000:04:00.0", kPort1Address);
  // The same two devices with their indexes exchanged: parent names and addresses stay with the
  // device. By index alone the first adapter would move from port 0 to port 1.
  LinkFields port0Later = port0;
  LinkFields port1Sooner = port1;
  port0Later.index = 3;
  port1Sooner.index = 2;
  // When docked at boot the USB NIC has the lowest index, 2, but USB comes last, and of the two
  // PCI NICs "0000:00:1f.6" precedes "0000:02:00.0" because 0 is less than 2. In the bond's third
  // moment both ports and the bond show port 1's address; port 0 is still chosen, since 03
  // precedes 04, and its permanent address gives kPort0Address.
  const std::vector<WorldCase> worlds = {
      {"a Wi-Fi NIC with a random address per network, and without",
       {{loopback(), nic(2, "pci", "0000:02:00.0", random1, kWifiAddress),
         ofKind(3, "bridge", Bytes(6, 0x42))},
        {loopback(), nic(2, "pci", "0000:02:00.0", random2, kWifiAddress),
         ofKind(3, "bridge", Bytes(6, 0x42))},
        {loopback(), nic(2, "pci", "0000:02:00.0", kWifiAddress),
         ofKind(3, "bridge", Bytes(6, 0x42))}},
       kWifiAddress},
      {"a laptop booted undocked, docked (the dock's USB NIC probes first), and docked later",
       {{loopback(), nic(2, "pci", "0000:00:1f.6", kBuiltInAddress),
         nic(3, "pci", "0000:02:00.0", kWifiAddress)},
        {loopback(), nic(2, "usb", "2-1.4:1.0", kDockAddress),
         nic(3, "pci", "0000:00:1f.6", kBuiltInAddress),
         nic(4, "pci", "0000:02:00.0", kWifiAddress)},
        {loopback(), nic(2, "pci", "0000:00:1f.6", kBuiltInAddress),
         nic(3, "pci", "0000:02:00.0", kWifiAddress), nic(5, "usb", "2-1.4:1.0", kDockAddress)}},
       kBuiltInAddress},
      {"a board whose built-in NIC is a platform device, booted with and without a USB NIC",
       {{loopback(), nic(2, "platform", "fd580000.ethernet", kBuiltInAddress)},
        {loopback(), nic(2, "usb", "1-1.3:1.0", kDockAddress),
         nic(3, "platform", "fd580000.ethernet", kBuiltInAddress)}},
       kBuiltInAddress},
      {"two NICs whose drivers probe in another order at the next boot",
       {{loopback(), port0, port1}, {loopback(), port1Sooner, port0Later}},
       kPort0Address},
      {"a virtual machine's NICs on virtio2 and virtio10, in either order",
       {{loopback(), nic(2, "virtio", "virtio2", kEth0Address),
         nic(3, "virtio", "virtio10", Bytes(6, 0x10))},
        {loopback(), nic(2, "virtio", "virtio10", Bytes(6, 0x10)),
         nic(3, "virtio", "virtio2", kEth0Address)}},
       kEth0Address},
      {"a bond, its ports carrying the address of the one it enslaved first, in either order",
       {{loopback(), port0, port1},
        {loopback(), bondPort(port0, kPort0Address), bondPort(port1, kPort0Address),
         ofKind(4, "bond", kPort0Address)},
        {loopback(), bondPort(port0, kPort1Address), bondPort(port1, kPort1Address),
         ofKind(4, "bond", kPort1Address)},
        {loopback(), bondPort(port1Sooner, kPort1Address), bondPort(port0Later, kPort1Address),
         ofKind(4, "bond", kPort1Address)}},
       kPort0Address},
  };
  checkWorlds(worlds);
}

// Where the first hardware link by index was also first by parent name, not on USB, and gave
// no permanent address other than its current one, the address is the one the index rule gave.
TEST(FirstAdapterOfADump, WorldsTheIndexRuleKeptStableKeepTheirAddress) {
  // nic() fills in a permanent address when none is given, so it is taken away again on the next
  // line.
  LinkFields withoutPermanent = nic(4, "virtio", "virtio2", kEth0Address);
  withoutPermanent.permanentAddress = std::nullopt;
  // With no parent name and no permanent address there is nothing but the index to order these two
  // by. The world lists port 1 first, so taking the first hardware link listed would give the
  // wrong answer.
  const LinkFields oldKernelPort0 = {.index = 2, .address = kPort0Address};
  const LinkFields oldKernelPort1 = {.index = 3, .address = kPort1Address};
  const std::vector<WorldCase> worlds = {
      {"this machine: ifb links at lower indexes, eth0 on virtio2 with its permanent address",
       {{loopback(), ofKind(2, "ifb", kIfb0Address), ofKind(3, "ifb", kIfb1Address),
         nic(4, "virtio", "virtio2", kEth0Address)}},
       kEth0Address},
      {"a NIC that gives no permanent address",
       {{loopback(), ofKind(2, "ifb", kIfb0Address), withoutPermanent}},
       kEth0Address},
      {"a kernel that gives neither permanent addresses nor parents: index order",
       {{loopback(), oldKernelPort1, oldKernelPort0, ofKind(4, "veth", Bytes(6, 4))}},
       kPort0Address},
      {"first by index and by name, a USB NIC after it",
       {{loopback(), nic(2, "pci", "0000:00:1f.6", kBuiltInAddress),
         nic(3, "usb", "1-2:1.0", kDockAddress)}},
       kBuiltInAddress},
      {"a container: only a veth, its current address",
       {{loopback(), ofKind(7, "veth", kEth0Address)}},
       kEth0Address},
  };
  checkWorlds(worlds);
}

TEST(FirstAdapterOfADump, PermanentAddressThenUsbLastThenParentNameThenIndex) {
  // Has the lowest index of its world and no parent name, so only its bus can put it behind the
  // PCI NIC at index 5.
  LinkFields usbWithoutParent = {.index = 2, .address = kDockAddress, .parentBus = "usb"};
  // Gives neither bus nor parent name. At index 2 it would beat the NIC at index 5 if the index
  // were compared before the presence of a parent.
  LinkFields deviceBackedNoParent = {.index = 2, .address = kPort1Address};
  std::string longSameStart(kParentNameCapacity, 'n');
  // The two names are alike for the whole capacity and differ only in the byte after it. Compared
  // in full, longB would come first and give kPort1Address; as kept they tie, and longA's link
  // wins by its index of 2. The links hold pointers into these strings, which therefore have to
  // live until the worlds have been checked.
  const std::string longA = longSameStart + "9";
  const std::string longB = longSameStart + "1";
  // Two separate questions are tested. A link qualifies by its current address, so a valid
  // permanent address beside a current one of eight bytes, or none, does not help it. Once chosen,
  // a hardware link gives its permanent address only if that has six bytes that are not all zero,
  // and otherwise its current one. Among the order cases, "1-2:1.0" beats "1-10:1.0" because 2 is
  // less than 10, and "0000:04:00.0" beats "virtio0" because a digit's byte is below a letter's.
  const std::vector<WorldCase> worlds = {
      // Which address of the first adapter.
      {"a permanent address other than the current one counts",
       {{nic(3, "pci", "0000:03:00.0", Bytes(6, 0x33), kPort0Address)}},
       kPort0Address},
      {"a permanent address of all zeros is none",
       {{nic(3, "pci", "0000:03:00.0", kPort0Address, Bytes(6, 0))}},
       kPort0Address},
      {"nor one of five or eight bytes",
       {{nic(3, "pci", "0000:03:00.0", kPort0Address, Bytes(5, 7))},
        {nic(3, "pci", "0000:03:00.0", kPort0Address, Bytes(8, 7))}},
       kPort0Address},
      {"a link of a kind: its current address, whatever permanent one it claims",
       {{LinkFields{.index = 3,
                    .address = kEth0Address,
                    .permanentAddress = kPort0Address,
                    .kind = "veth"}}},
       kEth0Address},
      {"a permanent address alone makes no adapter: the current one must have six bytes",
       {{LinkFields{.index = 2, .address = Bytes(8, 2), .permanentAddress = kPort0Address},
         ofKind(3, "veth", kEth0Address)},
        {LinkFields{.index = 2, .address = std::nullopt, .permanentAddress = kPort0Address},
         ofKind(3, "veth", kEth0Address)}},
       kEth0Address},
      // Which link first.
      {"USB hardware before a link of a kind at a lower index",
       {{ofKind(2, "veth", kEth0Address), nic(5, "usb", "1-1:1.0", kDockAddress)}},
       kDockAddress},
      {"USB after every other bus, though its name would sort first",
       {{nic(2, "usb", "1-1:1.0", kDockAddress), nic(3, "virtio", "virtio2", kEth0Address)}},
       kEth0Address},
      {"USB NICs alone: by parent name",
       {{nic(2, "usb", "1-10:1.0", kBuiltInAddress), nic(3, "usb", "1-2:1.0", kDockAddress)}},
       kDockAddress},
      {"on USB by its bus alone, with no parent name",
       {{usbWithoutParent, nic(5, "pci", "0000:04:00.0", kPort1Address)}},
       kPort1Address},
      {"a parent before none, whatever the index",
       {{deviceBackedNoParent, nic(5, "pci", "0000:04:00.0", kPort0Address)}},
       kPort0Address},
      {"buses other than USB together, by parent name",
       {{nic(2, "virtio", "virtio0", kEth0Address), nic(3, "pci", "0000:04:00.0", kPort1Address)}},
       kPort1Address},
      {"one parent device for two links: by index",
       {{nic(3, "pci", "0000:03:00.0", kPort1Address),
         nic(2, "pci", "0000:03:00.0", kPort0Address)}},
       kPort0Address},
      {"names equal but for leading zeros: by index",
       {{nic(3, "virtio", "virtio2", kPort1Address), nic(2, "virtio", "virtio02", kPort0Address)}},
       kPort0Address},
      {"names alike up to the capacity: by index",
       {{nic(3, "pci", longB.c_str(), kPort1Address), nic(2, "pci", longA.c_str(), kPort0Address)}},
       kPort0Address},
      {"links without a parent: by index",
       {{LinkFields{.index = 4, .address = kPort1Address},
         LinkFields{.index = 3, .address = kPort0Address}}},
       kPort0Address},
  };
  checkWorlds(worlds);
}

// What an older kernel's messages lack is asked only for hardware links with an adapter address
// whose messages lack it, the permanent address only of the first of them; where neither the
// ioctl nor sysfs answers, the rule of the messages alone holds: the current address, by index.
TEST(FirstAdapterOfADump, OnlyHardwareLinksLackingAnAttributeAreAskedAndNoAnswerIsTheOldRule) {
  const Bytes random = {0x5e, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::vector<LinkFields> machine = {
      loopback(),
      ofKind(2, "ifb", kIfb0Address),
      nic(3, "usb", "2-1.4:1.0", kDockAddress),
      nic(4, "pci", "0000:02:00.0", random, kWifiAddress),
      nic(5, "pci", "0000:00:1f.6", kBuiltInAddress),
      ofKind(6, "veth", kEth0Address),
      {.index = 7, .address = Bytes(8, 7)},
  };
  struct Case {
    const char* name;
    Kernel kernel;
    bool answers;
    std::vector<std::uint32_t> parentsAsked;
    std::vector<std::uint32_t> permanentAsked;
    Bytes address;
  };
  const Case cases[] = {
      {"a current kernel: nothing asked", Kernel::current, true, {}, {}, kBuiltInAddress},
      {"no parents in the messages: each hardware link's, not the virtual links' nor the one "
       "without an Ethernet address",
       Kernel::withoutParents,
       true,
       {3, 4, 5},
       {},
       kBuiltInAddress},
      {"neither: the first one's permanent address too",
       Kernel::withoutEither,
       true,
       {3, 4, 5},
       {5},
       kBuiltInAddress},
      {"neither, and no answer: by index, the current address",
       Kernel::withoutEither,
       false,
       {3, 4, 5},
       {3},
       kDockAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFallbacks fallbacks(machine, c.answers);
    EXPECT_EQ(firstOfDump(machine, c.kernel, fallbacks), c.address);
    EXPECT_EQ(fallbacks.parentsAsked, c.parentsAsked);
    EXPECT_EQ(fallbacks.permanentAsked, c.permanentAsked);
  }
  // The Wi-Fi link's random address, first once the others are gone: its permanent address
  // from the ioctl, and without an answer its current one, as before.
  const std::vector<LinkFields> wifiOnly = {loopback(), machine[3]};
  FakeFallbacks answering(wifiOnly);
  EXPECT_EQ(firstOfDump(wifiOnly, Kernel::withoutEither, answering), kWifiAddress);
  FakeFallbacks silent(wifiOnly, false);
  EXPECT_EQ(firstOfDump(wifiOnly, Kernel::withoutEither, silent), random);
}

// The description of the adapter is made from the link the address comes from: on every kernel,
// the Wi-Fi card with a random address, the built-in NIC of a docked laptop, the first NIC by
// parent device after an index swap; and it never holds an address.
TEST(FirstAdapterOfADump, TheDescriptionNamesTheLinkWhoseAddressIsDigested) {
  const Bytes random = {0x5e, 0x11, 0x22, 0x33, 0x44, 0x55};
  const auto named = [](LinkFields link, const char* name) {
    link.name = name;
    return link;
  };
  struct Case {
    const char* name;
    std::vector<LinkFields> links;
    Bytes address;
    std::string adapter;
  };
  const Case cases[] = {
      {"a Wi-Fi card with a random address",
       {loopback(), named(nic(2, "pci", "0000:02:00.0", random, kWifiAddress), "wlp2s0"),
        named(ofKind(3, "bridge", Bytes(6, 0x42)), "br0")},
       kWifiAddress,
       R"({"interface":"wlp2s0","address":"permanent","bus":"pci","parent":"0000:02:00.0",)"
       R"("hardware":true})"},
      {"a laptop booted on its dock",
       {loopback(), named(nic(2, "usb", "2-1.4:1.0", kDockAddress), "enx00e04c680001"),
        named(nic(3, "pci", "0000:00:1f.6", kBuiltInAddress), "enp0s31f6")},
       kBuiltInAddress,
       R"({"interface":"enp0s31f6","address":"permanent","bus":"pci","parent":"0000:00:1f.6",)"
       R"("hardware":true})"},
      {"the dock alone: its name, made from its address, masked",
       {loopback(), named(nic(2, "usb", "2-1.4:1.0", kDockAddress), "enx00e04c680001")},
       kDockAddress,
       R"({"interface":"enx<address>","address":"permanent","bus":"usb","parent":"2-1.4:1.0",)"
       R"("hardware":true})"},
      {"two NICs after an index swap",
       {loopback(), named(nic(2, "pci", "0000:04:00.0", kPort1Address), "eth0"),
        named(nic(3, "pci", "0000:03:00.0", kPort0Address), "eth1")},
       kPort0Address,
       R"({"interface":"eth1","address":"permanent","bus":"pci","parent":"0000:03:00.0",)"
       R"("hardware":true})"},
      {"a container's veth",
       {loopback(), named(ofKind(7, "veth", kEth0Address), "eth0")},
       kEth0Address,
       R"({"interface":"eth0","address":"current","bus":null,"parent":null,"hardware":false})"},
  };
  ProductUuidQuery noUuid;
  noUuid.outcome = ProductUuidQuery::Outcome::answered;
  const std::string uuidPart = R"(,"uuid":{"source":null,"passedOver":[]}})";
  for (const Case& c : cases) {
    for (const Kernel kernel : {Kernel::current, Kernel::withoutParents, Kernel::withoutEither}) {
      SCOPED_TRACE(std::string(c.name) + ", kernel " + std::to_string(static_cast<int>(kernel)));
      FakeFallbacks fallbacks(c.links);
      std::vector<LinkDescription> read = readDump(asSentBy(kernel, c.links));
      const LinkDescription* first = firstAdapter(read, fallbacks);
      ASSERT_NE(first, nullptr);
      const AdapterChoice choice = choiceOf(*first);
      EXPECT_EQ(Bytes(choice.address.begin(), choice.address.end()), c.address);
      const std::string json = describeChoices(&choice, noUuid);
      EXPECT_EQ(json, "{\"adapter\":" + c.adapter + uuidPart);
      for (const LinkFields& link : c.links) {
        for (const auto& address : {link.address, link.permanentAddress}) {
          if (!address || address->size() != 6) continue;
          char hex[13];
          std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", (*address)[0], (*address)[1],
                        (*address)[2], (*address)[3], (*address)[4], (*address)[5]);
          EXPECT_EQ(json.find(hex), std::string::npos) << hex;
        }
      }
    }
  }
}

// The scan for the least link gives the same first adapter in whatever order the kernel lists the
// links only if adapter order is a strict weak order over every mix of kind, bus, parent and index.
TEST(FirstAdapterOfADump, AdapterOrderIsAStrictWeakOrder) {
  std::vector<LinkDescription> links;
  for (const bool hasKind : {false, true}) {
    for (const bool onUsb : {false, true}) {
      // "virtio2" and "virtio02" tie by name, so with equal kind, bus and index two different
      // links tie completely. A real dump has unique indexes and no such pair, but without one the
      // check on ties below would compare links only with themselves.
      for (const char* parent : {"", "virtio2", "virtio02", "virtio10", "0000:03:00.0"}) {
        for (const std::uint32_t index : {2u, 3u}) {
          // All links share one valid address, so only kind, bus, parent name and index vary.
          LinkDescription description = link(index, ARPHRD_ETHER, hasKind, Bytes(6, 1));
          description.onUsb = onUsb;
          // The name is written into the link directly, without its NUL, and the length alone
          // marks its end. No check limits the copy here, so a parent added to the list must fit
          // within kParentNameCapacity.
          description.parentNameLength = static_cast<std::uint8_t>(std::strlen(parent));
          std::memcpy(description.parentName, parent, description.parentNameLength);
          links.push_back(description);
        }
      }
    }
  }
  for (const LinkDescription& a : links) {
    // A link never precedes itself. A comparison that used "less or equal" at its last step would
    // fail here.
    EXPECT_FALSE(precedesInAdapterOrder(a, a));
    for (const LinkDescription& b : links) {
      const bool ab = precedesInAdapterOrder(a, b);
      // Two links cannot each precede the other, or the result of a scan would depend on which of
      // them it met first.
      ASSERT_FALSE(ab && precedesInAdapterOrder(b, a));
      for (const LinkDescription& c : links) {
        const bool bc = precedesInAdapterOrder(b, c);
        const bool ac = precedesInAdapterOrder(a, c);
        if (ab && bc) {
          ASSERT_TRUE(ac);
        }
        // Ties are transitive too.
        const bool abTie = !ab && !precedesInAdapterOrder(b, a);
        const bool bcTie = !bc && !precedesInAdapterOrder(c, b);
        // A tie means that neither link precedes the other. If a and c each tied with b while a
        // preceded c, a scan that met b first would keep b and one that met a first would keep a,
        // so the listing order would decide the address.
        if (abTie && bcTie) {
          ASSERT_TRUE(!ac && !precedesInAdapterOrder(c, a));
        }
      }
    }
  }
}

}  // namespace
