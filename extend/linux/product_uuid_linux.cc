// Where the product UUID comes from on Linux, and how each source is read.
//
// Each file is read afresh on every call, so that a changed file shows in the next query as a
// changed UUID would on Windows. A usable value is short and ends with a line end, so reading
// stops at whichever comes first: a read that ends with a line end, the end of the file, or a
// full buffer (then the content is too long to be usable anyway). What this relies on for one
// read per file: sysfs attributes and regular files on local file systems return a small file
// whole from one read. A short read alone is not taken for the end of the file, since some file
// systems (FUSE, network ones) may return a file in pieces; those are read on.
#include "product_uuid.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace {

// Longer than any usable value with its line end, so a full buffer means unusable content.
constexpr std::size_t kReadLimit = 64;
constexpr std::size_t kMachineIdLength = 32;
// A signal or a non-blocking source may interrupt a read a few times; more is a failure.
constexpr int kRetries = 3;

constexpr const char* kDmiPath = "/sys/class/dmi/id/product_uuid";
constexpr const char* kEtcMachineIdPath = "/etc/machine-id";
constexpr const char* kDbusMachineIdPath = "/var/lib/dbus/machine-id";

bool isHyphenPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char toUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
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
    return std::all_of(uuid.begin(), uuid.end(),
                       [digit](char c) { return c == '-' || toUpper(c) == digit; });
  };
  return digitsAre('0') || digitsAre('F');
}

// Each byte's upper-case hex digit, or 0 for a byte that is no hex digit.
constexpr auto kUpperHexDigits = [] {
  std::array<char, 256> digits{};
  for (char c = '0'; c <= '9'; ++c) digits[static_cast<unsigned char>(c)] = c;
  for (char c = 'A'; c <= 'F'; ++c) {
    digits[static_cast<unsigned char>(c)] = digits[static_cast<unsigned char>(c - 'A' + 'a')] = c;
  }
  return digits;
}();

// Writes the 32 hex `digits` in upper case as 8-4-4-4-12 into `uuid`, in one pass that also
// checks them; false (and `uuid` untouched) when one is no hex digit.
bool found(const char* digits, ProductUuid* uuid) {
  constexpr std::size_t kGroupEnds[] = {8, 12, 16, 20, 32};
  char text[kProductUuidLength + 1];
  char* next = text;
  std::size_t i = 0;
  for (const std::size_t end : kGroupEnds) {
    if (i > 0) *next++ = '-';
    for (; i < end; ++i) {
      const char digit = kUpperHexDigits[static_cast<unsigned char>(digits[i])];
      if (digit == 0) return false;
      *next++ = digit;
    }
  }
  *next = 0;
  uuid->status = ProductUuid::Status::found;
  std::copy(text, text + sizeof text, uuid->text);
  return true;
}

// A usable SMBIOS UUID: 8-4-4-4-12 hex digits, not a placeholder.
bool fromDmi(std::string_view content, ProductUuid* uuid) {
  const std::string_view text = withoutLineEnd(content);
  if (text.size() != kProductUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i) ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  if (isPlaceholder(text)) return false;
  char digits[kMachineIdLength];
  std::copy_if(text.begin(), text.end(), digits, [](char c) { return c != '-'; });
  return found(digits, uuid);
}

// A usable machine id: exactly 32 hex digits ("uninitialized" and the empty file are not).
bool fromMachineId(std::string_view content, ProductUuid* uuid) {
  const std::string_view id = withoutLineEnd(content);
  return id.size() == kMachineIdLength && found(id.data(), uuid);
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

bool isRetryable(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

// How a source that is often missing is looked for: a failed open costs more than a failed
// access check (the kernel sets up a file before it walks the path), and the check gives the
// same answer for a missing or unreadable file, which is all that most machines have there.
enum class Probe { none, accessFirst };

// The first bytes of `path` in `buffer`, up to its line end, its end or kReadLimit bytes.
FileRead readIdentityFile(const char* path, char (&buffer)[kReadLimit], Probe probe) {
  // AT_EACCESS: the effective ids and capabilities decide, as they do for open.
  if (probe == Probe::accessFirst && faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0) {
    const ReadOutcome outcome = classifyReadError(errno);
    if (outcome == ReadOutcome::movesOn) return {outcome, {}};
    // Anything else is left for open to tell.
  }
  // O_NONBLOCK: a FIFO put at the path must not block the host's thread until a writer comes.
  int fd;
  int retries = 0;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && isRetryable(errno) && ++retries <= kRetries);
  if (fd < 0) return {classifyReadError(errno), {}};
  const FileDescriptor file(fd);

  std::size_t size = 0;
  retries = 0;
  while (size < sizeof buffer) {
    const ssize_t count = read(file.get(), buffer + size, sizeof buffer - size);
    if (count < 0) {
      if (isRetryable(errno) && ++retries <= kRetries) continue;
      return {classifyReadError(errno), {}};
    }
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
    if (buffer[size - 1] == '\n') break;
  }
  return {ReadOutcome::value, {buffer, size}};
}

enum class Source { dmi, etcMachineId, dbusMachineId };

// The value of the first source that holds a usable one, in order of preference; `content` is
// asked only for the sources that are needed, so a usable SMBIOS UUID costs one file read.
template <typename Content>
ProductUuid firstUsable(Content content) {
  ProductUuid uuid{ProductUuid::Status::none, {}};
  const Source order[] = {Source::dmi, Source::etcMachineId, Source::dbusMachineId};
  for (const Source source : order) {
    const FileRead read = content(source);
    if (read.outcome == ReadOutcome::failed) return {ProductUuid::Status::failed, {}};
    if (read.outcome != ReadOutcome::value) continue;
    const bool usable =
        source == Source::dmi ? fromDmi(read.content, &uuid) : fromMachineId(read.content, &uuid);
    if (usable) return uuid;
  }
  return uuid;
}

}  // namespace

ReadOutcome classifyReadError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    // A directory at the path (a container runtime makes one for a bind mount of a file that
    // did not exist) stays one, like a missing file.
    case EISDIR:
      return ReadOutcome::movesOn;
    default:
      return ReadOutcome::failed;
  }
}

ProductUuid chooseProductUuid(const FileRead& dmiProductUuid, const FileRead& etcMachineId,
                              const FileRead& dbusMachineId) {
  return firstUsable([&](Source source) {
    switch (source) {
      case Source::dmi:
        return dmiProductUuid;
      case Source::etcMachineId:
        return etcMachineId;
      case Source::dbusMachineId:
        break;
    }
    return dbusMachineId;
  });
}

ProductUuid readProductUuid() {
  char buffer[kReadLimit];  // one source at a time: each read is parsed before the next
  return firstUsable([&buffer](Source source) {
    switch (source) {
      case Source::dmi:
        return readIdentityFile(kDmiPath, buffer, Probe::accessFirst);
      case Source::etcMachineId:
        return readIdentityFile(kEtcMachineIdPath, buffer, Probe::none);
      case Source::dbusMachineId:
        break;
    }
    return readIdentityFile(kDbusMachineIdPath, buffer, Probe::none);
  });
}
