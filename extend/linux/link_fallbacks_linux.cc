// The permanent address and the parent device of a link, read as a kernel without the link
// message attributes for them lets them be read.
//
// sysfs shows the links of the network namespace that mounted it, which need not be the calling
// thread's (a process that entered another namespace without mounting sysfs anew): a link is
// only taken there when its index matches too. Every descriptor opened here is closed before the
// function returns.
#include "link_fallbacks.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "file_descriptor.h"

namespace {

// Longer than any sysfs path a link's entries lead to, so a full buffer means a cut one.
constexpr std::size_t kLinkTargetCapacity = 512;

// The target of the symbolic link `name` under `directory`, into `buffer`; empty when there is
// none or it does not fit.
std::string_view linkTarget(int directory, const char* name, char (&buffer)[kLinkTargetCapacity]) {
  const ssize_t length = readlinkat(directory, name, buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return {buffer, static_cast<std::size_t>(length)};
}

// The last part of `path` and the part before it.
struct PathEnd {
  std::string_view parent;
  std::string_view last;
};

PathEnd pathEnd(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view before =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::size_t parentSlash = before.rfind('/');
  if (parentSlash != std::string_view::npos) before.remove_prefix(parentSlash + 1);
  return {before, last};
}

// Whether the sysfs entry `directory` of a link is the one of link `index`.
bool hasIndex(int directory, std::uint32_t index) {
  const FileDescriptor file(openat(directory, "ifindex", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return false;
  char text[16];
  const ssize_t length = read(file.get(), text, sizeof text);
  if (length <= 0) return false;
  std::uint32_t read = 0;
  const auto [end, error] = std::from_chars(text, text + length, read);
  return error == std::errc() && read == index && (end == text + length || *end == '\n');
}

}  // namespace

void findPermanentAddressByEthtool(int socket, LinkDescription* link) {
  if (link->name[0] == '\0') return;
  // The request's header, then room for the longest address the kernel gives a link.
  alignas(ethtool_perm_addr)
      std::uint8_t storage[sizeof(ethtool_perm_addr) + kLinkAddressCapacity] = {};
  auto* request = reinterpret_cast<ethtool_perm_addr*>(storage);
  request->cmd = ETHTOOL_GPERMADDR;
  request->size = kLinkAddressCapacity;
  ifreq interface {};
  static_assert(sizeof interface.ifr_name == sizeof link->name, "names of the same capacity");
  std::memcpy(interface.ifr_name, link->name, sizeof link->name);
  interface.ifr_data = reinterpret_cast<char*>(storage);
  if (ioctl(socket, SIOCETHTOOL, &interface) != 0) return;
  if (request->size == 0 || request->size > kLinkAddressCapacity) return;
  link->permanentAddressLength = static_cast<std::uint16_t>(request->size);
  std::memcpy(link->permanentAddress, storage + sizeof(ethtool_perm_addr), request->size);
}

void findParentDeviceInSysfs(const char* classNet, LinkDescription* link) {
  const std::string_view name(link->name);
  // A link's name is never "." or "..", nor holds a slash; one from a forged message might.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return;
  }
  char path[kLinkTargetCapacity];
  const std::size_t classLength = std::strlen(classNet);
  if (classLength + 1 + name.size() >= sizeof path) return;
  std::memcpy(path, classNet, classLength);
  path[classLength] = '/';
  std::memcpy(path + classLength + 1, name.data(), name.size());
  path[classLength + 1 + name.size()] = '\0';

  const FileDescriptor directory(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || !hasIndex(directory.get(), link->index)) return;
  char deviceTarget[kLinkTargetCapacity];
  const std::string_view device = pathEnd(linkTarget(directory.get(), "device", deviceTarget)).last;
  if (device.empty()) return;
  // The kernel names a bus only: a parent in a class (no bus) has none.
  char busTarget[kLinkTargetCapacity];
  const PathEnd subsystem = pathEnd(linkTarget(directory.get(), "device/subsystem", busTarget));
  const std::string_view bus = subsystem.parent == "bus" ? subsystem.last : std::string_view();
  setParentDevice(device, bus, link);
}
