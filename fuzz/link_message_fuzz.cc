// libFuzzer target for the reading of the kernel's link messages, the part of the adapter list
// that takes bytes from outside the module: any bytes as one dump datagram (truncated messages,
// lengths that lie, nested link information, addresses of every length), each message read on
// its own, and the choice of the first adapter among the links that pass, against the rule
// restated (a device name order of its own making, from tokens).
//
// The seeds in corpus/link_message are link messages and datagrams as this kernel sends them, and
// two made by hand with what only hardware links carry: permanent addresses that differ from the
// current ones, parent devices on PCI, USB and virtio, and bond ports.
#include <linux/if_arp.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "linux/link_messages.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The rule restated: only an Ethernet-like link with a 6-byte address is an adapter; in adapter
// order links without a kind of their own come first, and among them those not on USB, then those
// with a parent device by its name, then the rest; ties by ascending index. A hardware link's
// address is its permanent one where that has 6 bytes not all zero.
bool isAdapter(const LinkDescription& link) {
  return (link.hardwareType == ARPHRD_ETHER || link.hardwareType == ARPHRD_IEEE802) &&
         link.addressLength == 6;
}

// A device name as tokens: a run of decimal digits is one number (its digits without leading
// zeros), any other byte one token of its own.
struct Token {
  bool number;
  std::string text;
};

std::vector<Token> tokens(const LinkDescription& link) {
  std::vector<Token> result;
  const std::string name(link.parentName, link.parentNameLength);
  for (std::size_t i = 0; i < name.size();) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
      result.push_back({false, name.substr(i, 1)});
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    const std::string digits = name.substr(i, end - i);
    const std::size_t value = digits.find_first_not_of('0');
    result.push_back({true, value == std::string::npos ? std::string() : digits.substr(value)});
    i = end;
  }
  return result;
}

// Numbers by value; a number against another byte as any digit's byte would compare.
bool tokenBefore(const Token& a, const Token& b) {
  if (a.number && b.number) {
    return a.text.size() != b.text.size() ? a.text.size() < b.text.size() : a.text < b.text;
  }
  const auto byte = [](const Token& t) {
    return t.number ? static_cast<unsigned char>('0') : static_cast<unsigned char>(t.text[0]);
  };
  return byte(a) < byte(b);
}

// A link with its parent name's tokens, made once.
struct Link {
  const LinkDescription& description;
  std::vector<Token> name;
};

// -1, 0 or 1 as `a`'s parent name sorts before, with or after `b`'s.
int nameOrder(const Link& a, const Link& b) {
  const std::vector<Token>& x = a.name;
  const std::vector<Token>& y = b.name;
  if (std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), tokenBefore)) return -1;
  if (std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end(), tokenBefore)) return 1;
  return 0;
}

bool comesBefore(const Link& x, const Link& y) {
  const LinkDescription& a = x.description;
  const LinkDescription& b = y.description;
  if (a.hasKind != b.hasKind) return !a.hasKind;
  if (!a.hasKind) {
    if (a.onUsb != b.onUsb) return b.onUsb;
    if ((a.parentNameLength == 0) != (b.parentNameLength == 0)) return b.parentNameLength == 0;
    const int names = nameOrder(x, y);
    if (names != 0) return names < 0;
  }
  return a.index < b.index;
}

const std::uint8_t* addressOf(const LinkDescription& link) {
  const bool permanent =
      !link.hasKind && link.permanentAddressLength == 6 &&
      std::any_of(link.permanentAddress, link.permanentAddress + 6, [](auto b) { return b != 0; });
  return permanent ? link.permanentAddress : link.address;
}

// With an address found, it is that of an adapter before which no other adapter comes; without
// one, there is no adapter at all. The module's own order agrees with the restated one.
void checkChoice(const std::vector<LinkDescription>& descriptions, bool found,
                 const AdapterAddress& address) {
  std::vector<Link> links;
  for (const LinkDescription& description : descriptions) {
    links.push_back({description, tokens(description)});
  }
  bool anyAdapter = false;
  bool chosenIsFirst = false;
  for (const Link& link : links) {
    for (const Link& other : links) {
      check(precedesInAdapterOrder(link.description, other.description) ==
            comesBefore(link, other));
    }
    if (!isAdapter(link.description)) continue;
    anyAdapter = true;
    if (!found || std::memcmp(addressOf(link.description), address.data(), address.size()) != 0) {
      continue;
    }
    bool preceded = false;
    for (const Link& other : links) {
      preceded |= isAdapter(other.description) && comesBefore(other, link);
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
