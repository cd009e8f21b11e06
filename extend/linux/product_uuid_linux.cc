// The product UUID on Linux: where it comes from, and how each source is read.
//
// Each file is read afresh on every call, so that a changed file shows in the next query as a
// changed UUID would on Windows. A usable value is short and ends with a line end, so reading
// stops at whichever comes first: a read that ends with a line end, the end of the file, or a
// full buffer (then the content is too long to be usable anyway). What this relies on for one
// read per file: sysfs attributes and regular files on local file systems return a small file
// whole from one read. A short read alone is not taken for the end of the file, since some file
// systems (FUSE, network ones) may return a file in pieces; those are read on.
//
// A file rewritten in place (truncated, then written: `printf id > /etc/machine-id`) reads empty
// between the two steps, so unusable content in a file modified within the last second is read
// again until it becomes usable or has stayed so for longer than a rewrite takes; only then does
// the next source count. A file that is empty and has not been touched lately costs no wait.
#include "product_uuid.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "../hardware_values.h"
#include "file_descriptor.h"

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

// SMBIOS UUIDs that firmware writes when it has none of its own to give, each shared by every
// machine that carries it, so that digesting one would give all of them the same identifier.
// All zeros and all F (the "not present" and "not set" values of the SMBIOS standard) are
// recognised by their digits; the others are listed here.
constexpr std::string_view kSharedPlaceholderUuids[] = {
    // The firmware vendor's default, left unchanged by many board makers (the bytes 00..09 in
    // the field's own order).
    "03000200-0400-0500-0006-000700080009",
    // The same bytes as the kernel shows them for firmware older than SMBIOS 2.6, which stores
    // the first three fields in the other byte order.
    "00020003-0004-0005-0006-000700080009",
};

bool isPlaceholder(std::string_view uuid) {
  const auto digitsAre = [uuid](char digit) {
    return std::all_of(uuid.begin(), uuid.end(),
                       [digit](char c) { return c == '-' || toUpper(c) == digit; });
  };
  if (digitsAre('0') || digitsAre('F')) return true;
  return std::any_of(std::begin(kSharedPlaceholderUuids), std::end(kSharedPlaceholderUuids),
                     [uuid](std::string_view placeholder) {
                       return std::equal(uuid.begin(), uuid.end(), placeholder.begin(),
                                         placeholder.end(),
                                         [](char a, char b) { return toUpper(a) == b; });
                     });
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

// Writes the 32 hex `digits` in upper case as 8-4-4-4-12 and a NUL into `text`, in one pass that
// also checks them; false when one is no hex digit.
bool formatDigits(const char* digits, char (&text)[kProductUuidLength + 1]) {
  constexpr std::size_t kGroupEnds[] = {8, 12, 16, 20, 32};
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
  return true;
}

// Writes the 32 hex `digits` in upper case as 8-4-4-4-12 into `uuid`, in one pass that also
// checks them, and marks `uuid` found; false (and `uuid` untouched) when one is no hex digit or
// the value is a placeholder. The placeholders count for every source: a machine id is often
// made from the SMBIOS UUID (systemd does so in a virtual machine), and an image built with a
// zeroed one shares it with every machine made from it.
bool storeFormatted(const char* digits, ProductUuid* uuid) {
  char text[kProductUuidLength + 1];
  if (!formatDigits(digits, text) || isPlaceholder({text, kProductUuidLength})) return false;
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
  char digits[kMachineIdLength];
  std::copy_if(text.begin(), text.end(), digits, [](char c) { return c != '-'; });
  return storeFormatted(digits, uuid);
}

// A usable machine id: exactly 32 hex digits, not a placeholder ("uninitialized" and the empty
// file are not).
bool fromMachineId(std::string_view content, ProductUuid* uuid) {
  const std::string_view id = withoutLineEnd(content);
  return id.size() == kMachineIdLength && storeFormatted(id.data(), uuid);
}

bool usableDmi(std::string_view content) {
  ProductUuid uuid;
  return fromDmi(content, &uuid);
}

bool usableMachineId(std::string_view content) {
  ProductUuid uuid;
  return fromMachineId(content, &uuid);
}

bool isRetryable(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

// Whether a source's content holds a value that counts.
using UsableContent = bool (*)(std::string_view content);

// One look at an identity file: what it gave, and whether unusable content in it may be a
// rewrite caught between its truncation and its write, in which case `modified` is the file's
// modification time (nanoseconds of CLOCK_REALTIME).
struct Look {
  FileRead read;
  bool mayBeMidRewrite;
  long long modified = 0;
};

constexpr long long kNanosecondsPerSecond = 1000000000;
// Longer than any rewrite of a file this small takes, and short enough to wait out.
constexpr long long kRecentNanoseconds = kNanosecondsPerSecond;

long long nanoseconds(const timespec& time) {
  return static_cast<long long>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

long long clockNanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return nanoseconds(now);
}

// Whether a regular file's content may come from an in-place write that has not finished: not
// on sysfs, which makes each attribute's content at the read, never in two steps, and stamps an
// inode with the time it was set up, which is often just now. How recent the write is, is
// readSettled's to judge.
bool mayBeMidRewrite(int fd) {
  struct statfs fileSystem {};
  return !(fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == SYSFS_MAGIC);
}

// Whether a file modified at `modified` may still be mid-rewrite at `now`: modified within the
// last second. A time up to a second ahead of the first look that saw it (a clock stepped back
// since the write, a file system whose clock runs ahead) says only that the write was lately, so
// it counts as made at that look, `firstSeen`: waiting for it to come of age by the clock would
// outlast the call's bound. A time further ahead is a wrong clock, not a rewrite.
bool modifiedRecently(long long modified, long long firstSeen, long long now) {
  if (modified - firstSeen >= kRecentNanoseconds) return false;
  return now - std::min(modified, firstSeen) < kRecentNanoseconds;
}

// The first bytes of `path` in `buffer`, up to its line end, its end or kReadLimit bytes.
//
// Only open and read decide, never an access check first: container engines before 2021 answered
// glibc's faccessat2 with EPERM under seccomp, where open reads the file; a check would then pass
// over a readable SMBIOS UUID and hand out the machine id instead.
Look lookAt(const char* path, char (&buffer)[kReadLimit], UsableContent usable) {
  // O_NONBLOCK: a FIFO put at the path must not block the host's thread until a writer comes.
  int fd;
  int retries = 0;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && isRetryable(errno) && ++retries <= kRetries);
  if (fd < 0) {
    const int error = errno;
    return {{classifyReadError(error), {}, passReasonOf(error)}, false};
  }
  const FileDescriptor file(fd);

  // A FIFO, socket or device holds no stored identity: what it gives depends on who writes to it
  // or on nothing at all, so where it gives no value it is passed over like a missing file, at
  // every call. A usable value needs no look at the file's kind, which keeps the common case to
  // one open, one read and one close.
  struct stat status {};
  // The outcome for a file that turns out not to be a regular one, else value.
  const auto unlessRegular = [&file, &status] {
    if (fstat(file.get(), &status) != 0) return ReadOutcome::failed;
    return S_ISREG(status.st_mode) ? ReadOutcome::value : ReadOutcome::movesOn;
  };
  std::size_t size = 0;
  retries = 0;
  while (size < sizeof buffer) {
    const ssize_t count = read(file.get(), buffer + size, sizeof buffer - size);
    if (count < 0) {
      const int error = errno;
      if (isRetryable(error)) {
        // A FIFO whose writer has written nothing says EAGAIN at every read.
        const ReadOutcome kind = unlessRegular();
        if (kind != ReadOutcome::value) return {{kind, {}}, false};
        if (++retries <= kRetries) continue;
      }
      return {{classifyReadError(error), {}, passReasonOf(error)}, false};
    }
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
    if (buffer[size - 1] == '\n') break;
  }
  const std::string_view content(buffer, size);
  if (usable(content)) return {{ReadOutcome::value, content}, false};
  const ReadOutcome kind = unlessRegular();
  if (kind != ReadOutcome::value) return {{kind, {}}, false};
  return {{ReadOutcome::value, content}, mayBeMidRewrite(file.get()), nanoseconds(status.st_mtim)};
}

// How long one call goes on reading files that may be mid-rewrite, all sources together: past
// the one second in which a modification counts as recent, with room for the last look.
constexpr long long kSettleNanoseconds = 1100000000;
// Pauses between looks. A rewrite takes microseconds and a look about five, so the first looks
// follow one another at once; later ones are spaced out, up to a millisecond, while still seeing
// a file that a rewrite loop keeps empty most of the time full well within the bound.
constexpr int kLooksWithoutPause = 32;
constexpr long long kFirstPauseNanoseconds = 20000;
constexpr long long kLongestPauseNanoseconds = 1000000;

// When the call's waiting for rewrites ends; set at the first file that needs it.
class SettleDeadline {
 public:
  // Nanoseconds left, starting the clock when it has not started yet; 0 once it has passed.
  long long left() {
    const long long now = clockNanoseconds(CLOCK_MONOTONIC);
    if (end_ < 0) end_ = now + kSettleNanoseconds;
    return end_ > now ? end_ - now : 0;
  }

 private:
  long long end_ = -1;
};

void pause(long long duration) {
  timespec time{static_cast<time_t>(duration / kNanosecondsPerSecond),
                static_cast<long>(duration % kNanosecondsPerSecond)};
  while (nanosleep(&time, &time) != 0 && errno == EINTR) {
  }
}

// lookAt until the content is usable or has stopped changing: unusable content in a file that
// is still being modified when the deadline passes fails the read, since it may yet become the
// value that counts.
FileRead readSettled(const char* path, char (&buffer)[kReadLimit], UsableContent usable,
                     SettleDeadline& deadline) {
  long long wait = kFirstPauseNanoseconds;
  long long seenModified = 0;
  long long firstSeen = 0;
  for (int looks = 1;; ++looks) {
    const Look look = lookAt(path, buffer, usable);
    if (!look.mayBeMidRewrite) return look.read;
    const long long now = clockNanoseconds(CLOCK_REALTIME);
    if (looks == 1 || look.modified != seenModified) {
      seenModified = look.modified;
      firstSeen = now;
    }
    if (!modifiedRecently(look.modified, firstSeen, now)) return look.read;
    const long long left = deadline.left();
    if (left == 0) return {ReadOutcome::failed, {}};
    if (looks < kLooksWithoutPause) continue;
    pause(std::min(wait, left));
    wait = std::min(2 * wait, kLongestPauseNanoseconds);
  }
}

enum class Source { dmi, etcMachineId, dbusMachineId };

// Why `content` of a source gives no usable value: none at all, a placeholder (systemd writes
// "uninitialized" into an image's machine id), or anything else.
PassReason unusableReason(std::string_view content) {
  const std::string_view text = withoutLineEnd(content);
  if (text.empty()) return PassReason::empty;
  if (text == "uninitialized") return PassReason::placeholder;
  char digits[kMachineIdLength];
  if (text.size() == kProductUuidLength) {
    if (std::count(text.begin(), text.end(), '-') != 4) return PassReason::unreadable;
    std::copy_if(text.begin(), text.end(), digits, [](char c) { return c != '-'; });
  } else if (text.size() == kMachineIdLength) {
    std::copy(text.begin(), text.end(), digits);
  } else {
    return PassReason::unreadable;
  }
  char formatted[kProductUuidLength + 1];
  return formatDigits(digits, formatted) && isPlaceholder({formatted, kProductUuidLength})
             ? PassReason::placeholder
             : PassReason::unreadable;
}

UuidSource sourceOf(Source source) {
  return source == Source::dmi ? UuidSource::smbios : UuidSource::machineId;
}

// The value of the first source that holds a usable one, in order of preference; `content` is
// asked only for the sources that are needed, so a usable SMBIOS UUID costs one file read. Each
// source passed over, and one that fails, is noted with the reason.
template <typename Content>
ProductUuid firstUsable(Content content) {
  ProductUuid uuid{ProductUuid::Status::none, {}};
  const auto pass = [&uuid](Source source, PassReason reason) {
    uuid.passedOver[uuid.passedCount++] = {sourceOf(source), reason};
  };
  const Source order[] = {Source::dmi, Source::etcMachineId, Source::dbusMachineId};
  for (const Source source : order) {
    const FileRead read = content(source);
    if (read.outcome == ReadOutcome::failed) {
      pass(source, PassReason::unreadable);
      uuid.status = ProductUuid::Status::failed;
      return uuid;
    }
    if (read.outcome != ReadOutcome::value) {
      pass(source, read.reason);
      continue;
    }
    const bool usable =
        source == Source::dmi ? fromDmi(read.content, &uuid) : fromMachineId(read.content, &uuid);
    if (usable) {
      uuid.source = sourceOf(source);
      return uuid;
    }
    pass(source, unusableReason(read.content));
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
    // A symbolic link that loops, and a socket or a device without a driver at the path (open
    // says ENXIO), stay what they are as well.
    case ELOOP:
    case ENXIO:
      return ReadOutcome::movesOn;
    default:
      return ReadOutcome::failed;
  }
}

PassReason passReasonOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return PassReason::absent;
    case EACCES:
    case EPERM:
      return PassReason::notPermitted;
    default:
      return PassReason::unreadable;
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
  SettleDeadline deadline;
  return firstUsable([&](Source source) {
    switch (source) {
      case Source::dmi:
        return readSettled(kDmiPath, buffer, usableDmi, deadline);
      case Source::etcMachineId:
        return readSettled(kEtcMachineIdPath, buffer, usableMachineId, deadline);
      case Source::dbusMachineId:
        break;
    }
    return readSettled(kDbusMachineIdPath, buffer, usableMachineId, deadline);
  });
}

ProductUuidQuery queryProductUuid() {
  const ProductUuid uuid = readProductUuid();
  ProductUuidQuery query;
  for (int i = 0; i < uuid.passedCount; ++i) {
    query.pass(uuid.passedOver[i].source, uuid.passedOver[i].reason);
  }
  if (uuid.status == ProductUuid::Status::failed) return query;
  // The identity files hold one value each, where WMI may list several objects.
  query.outcome = ProductUuidQuery::Outcome::answered;
  query.values = uuid.status == ProductUuid::Status::found ? 1 : 0;
  query.uuid = uuid.view();
  query.source = uuid.source;
  return query;
}
