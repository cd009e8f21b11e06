// Netlink messages and dump datagrams made byte by byte, as the kernel or a forger would send
// them, for the tests of link message reading and of the socket that receives them.
#pragma once

#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quon_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes attribute(std::uint16_t type, const Bytes& payload) {
  rtattr header{};
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
  header.rta_type = type;
  Bytes bytes(reinterpret_cast<const std::uint8_t*>(&header),
              reinterpret_cast<const std::uint8_t*>(&header) + sizeof header);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  bytes.resize(RTA_ALIGN(bytes.size()));
  return bytes;
}

// A NUL-terminated string attribute's payload.
inline Bytes text(const char* value) {
  return Bytes(value, value + std::strlen(value) + 1);
}

inline Bytes nest(std::uint16_t type, const std::vector<Bytes>& parts) {
  Bytes payload;
  for (const Bytes& part : parts) payload.insert(payload.end(), part.begin(), part.end());
  return attribute(type, payload);
}

// An ifinfomsg for link `index` of ARPHRD_* `hardwareType`, followed by `attributes`.
inline Bytes linkBody(int index, std::uint16_t hardwareType, const std::vector<Bytes>& attributes) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  info.ifi_type = hardwareType;
  Bytes body(reinterpret_cast<const std::uint8_t*>(&info),
             reinterpret_cast<const std::uint8_t*>(&info) + sizeof info);
  for (const Bytes& part : attributes) body.insert(body.end(), part.begin(), part.end());
  return body;
}

// What the kernel says of one link, attribute by attribute; each null or nullopt attribute is left
// out of the message, as the kernel leaves out what a link does not have.
struct LinkFields {
  int index;
  std::optional<Bytes> address;                          // IFLA_ADDRESS
  std::optional<Bytes> permanentAddress = std::nullopt;  // IFLA_PERM_ADDRESS
  const char* parentBus = nullptr;                       // IFLA_PARENT_DEV_BUS_NAME
  const char* parentName = nullptr;                      // IFLA_PARENT_DEV_NAME
  const char* kind = nullptr;      // IFLA_INFO_KIND: a link of a kind of its own
  const char* portKind = nullptr;  // IFLA_INFO_SLAVE_KIND: a port of a bond or a bridge
  std::uint16_t hardwareType = ARPHRD_ETHER;
  const char* name = nullptr;  // IFLA_IFNAME
};

// The body of `link`'s RTM_NEWLINK message, its attributes in the kernel's order.
inline Bytes linkBody(const LinkFields& link) {
  std::vector<Bytes> attributes;
  if (link.name) attributes.push_back(attribute(IFLA_IFNAME, text(link.name)));
  if (link.address) attributes.push_back(attribute(IFLA_ADDRESS, *link.address));
  if (link.kind || link.portKind) {
    std::vector<Bytes> info;
    if (link.kind) info.push_back(attribute(IFLA_INFO_KIND, text(link.kind)));
    if (link.portKind) info.push_back(attribute(IFLA_INFO_SLAVE_KIND, text(link.portKind)));
    attributes.push_back(nest(IFLA_LINKINFO, info));
  }
  if (link.permanentAddress) {
    attributes.push_back(attribute(IFLA_PERM_ADDRESS, *link.permanentAddress));
  }
  if (link.parentName) attributes.push_back(attribute(IFLA_PARENT_DEV_NAME, text(link.parentName)));
  if (link.parentBus) {
    attributes.push_back(attribute(IFLA_PARENT_DEV_BUS_NAME, text(link.parentBus)));
  }
  return linkBody(link.index, link.hardwareType, attributes);
}

// The header fields of one message of a datagram.
struct MessageHeader {
  std::uint16_t type;
  std::uint16_t flags = NLM_F_MULTI;
  std::uint32_t sequence = 0;
  std::uint32_t port = 0;
};

// Netlink messages in word-aligned storage, as the kernel delivers a datagram.
class Datagram {
 public:
  // Appends a message; `cut` bytes are taken off the length its header claims (its storage
  // stays whole, so that what follows is still aligned as the kernel would have put it).
  Datagram& add(const MessageHeader& fields, const Bytes& body, std::size_t cut = 0) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()) - cut);
    header.nlmsg_type = fields.type;
    header.nlmsg_flags = fields.flags;
    header.nlmsg_seq = fields.sequence;
    header.nlmsg_pid = fields.port;
    const std::size_t at = length_;
    length_ += NLMSG_ALIGN(NLMSG_LENGTH(body.size()));
    words_.resize((length_ + 3) / 4);
    auto* bytes = reinterpret_cast<std::uint8_t*>(words_.data());
    std::memcpy(bytes + at, &header, sizeof header);
    if (!body.empty()) std::memcpy(bytes + at + NLMSG_HDRLEN, body.data(), body.size());
    return *this;
  }

  // The end of a dump, carrying `code`: 0, or the negative error that broke the dump off.
  Datagram& done(const MessageHeader& fields, int code = 0) {
    return add({NLMSG_DONE, fields.flags, fields.sequence, fields.port},
               Bytes(reinterpret_cast<const std::uint8_t*>(&code),
                     reinterpret_cast<const std::uint8_t*>(&code) + sizeof code));
  }

  // An error answer (`error` 0 is an acknowledgement) to a request of `fields`.
  Datagram& error(const MessageHeader& fields, int error) {
    nlmsgerr answer{};
    answer.error = error;
    return add({NLMSG_ERROR, 0, fields.sequence, fields.port},
               Bytes(reinterpret_cast<const std::uint8_t*>(&answer),
                     reinterpret_cast<const std::uint8_t*>(&answer) + sizeof answer));
  }

  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words_.data()); }
  const nlmsghdr* header() const { return reinterpret_cast<const nlmsghdr*>(words_.data()); }
  std::size_t size() const { return length_; }
  Bytes bytes() const { return Bytes(data(), data() + size()); }

 private:
  std::vector<std::uint32_t> words_;
  std::size_t length_ = 0;
};

}  // namespace quon_test
