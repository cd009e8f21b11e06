// Where the product UUID comes from on Linux, and how each source is read.
//
// Each file is read with one small bounded read on every call: the values are short, and a
// changed file must show in the next query as a changed UUID would on Windows.
#include "product_uuid.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

constexpr std::size_t kReadLimit = 256;
constexpr std::size_t kUuidLength = 36;
constexpr std::size_t kMachineIdLength = 32;

bool isHyphenPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

bool isHexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string toUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The file's text without its line end ("\n", or "\r\n" from a hand-edited file).
std::string_view withoutLineEnd(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// Firmware that has no UUID to give fills the field with all zeros or all F.
bool isPlaceholder(std::string_view uuid) {
  const auto digitsAre = [uuid](char digit) {
    return std::all_of(uuid.begin(), uuid.end(), [digit](char c) {
      return c == '-' || std::toupper(static_cast<unsigned char>(c)) == digit;
    });
  };
  return digitsAre('0') || digitsAre('F');
}

std::optional<std::string> fromDmi(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  const std::string_view uuid = withoutLineEnd(*content);
  if (uuid.size() != kUuidLength) return std::nullopt;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (isHyphenPosition(i) ? uuid[i] != '-' : !isHexDigit(uuid[i])) return std::nullopt;
  }
  if (isPlaceholder(uuid)) return std::nullopt;
  return toUpper(std::string(uuid));
}

std::optional<std::string> fromMachineId(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  const std::string_view id = withoutLineEnd(*content);
  if (id.size() != kMachineIdLength || !std::all_of(id.begin(), id.end(), isHexDigit)) {
    return std::nullopt;
  }
  std::string uuid;
  uuid.reserve(kUuidLength);
  for (const char c : id) {
    if (isHyphenPosition(uuid.size())) uuid.push_back('-');
    uuid.push_back(c);
  }
  return toUpper(std::move(uuid));
}

// Owns one open file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }

  int get() const { return fd; }

 private:
  int fd;
};

// The first kReadLimit bytes of `path`, or nullopt when it cannot be opened or read.
std::optional<std::string> readSmallFile(const char* path) {
  const FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  char buffer[kReadLimit];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t count = read(file.get(), buffer + size, sizeof buffer - size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
  }
  return std::string(buffer, size);
}

enum class Source { dmi, etcMachineId, dbusMachineId };

// The value of the first source that holds a usable one, in order of preference; `content` is
// asked only for the sources that are needed, so a usable SMBIOS UUID costs one file read.
template <typename Content>
std::optional<std::string> firstUsable(Content content) {
  if (auto uuid = fromDmi(content(Source::dmi))) return uuid;
  if (auto uuid = fromMachineId(content(Source::etcMachineId))) return uuid;
  return fromMachineId(content(Source::dbusMachineId));
}

}  // namespace

std::optional<std::string> chooseProductUuid(const ProductUuidSources& sources) {
  return firstUsable([&sources](Source source) {
    switch (source) {
      case Source::dmi:
        return sources.dmiProductUuid;
      case Source::etcMachineId:
        return sources.etcMachineId;
      case Source::dbusMachineId:
        break;
    }
    return sources.dbusMachineId;
  });
}

std::optional<std::string> readProductUuid() {
  return firstUsable([](Source source) {
    switch (source) {
      case Source::dmi:
        return readSmallFile("/sys/class/dmi/id/product_uuid");
      case Source::etcMachineId:
        return readSmallFile("/etc/machine-id");
      case Source::dbusMachineId:
        break;
    }
    return readSmallFile("/var/lib/dbus/machine-id");
  });
}
