// Standard output on Linux: every line to file descriptor 1, whole or not at all, never holding
// the host for long.
//
// The host owns fd 1 and may have made it non-blocking (Node does so for a pipe or socket as soon
// as the application touches process.stdout), so a write can fail with EAGAIN or take only part
// of a line; or it may have left it blocking, so that a write to a full pipe waits for the reader
// for as long as it likes. C stdio would drop the line, leave half of it for the next line to run
// on from, or block. Here room is waited for, with poll and for a bounded time, before a write
// that could block; a line once begun is finished before any other; and all waits together stay
// within a budget, so that no reader, however it reads, holds the host for more than about 2 s in
// any minute. A terminal keeps its own flow control. The write bypasses C stdio, which would split
// a line into its text and its line end.
#include "../standard_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kOutput = STDOUT_FILENO;

// How long the reader is waited for, in all, within any minute. A reader that pauses for about
// 1.5 s (a supervisor busy elsewhere, a parent that reads in bursts) must lose nothing; the rest
// is room for it to be scheduled again on a loaded machine. Past the budget, a line that cannot
// go at once is dropped whole. A reader that never reads costs the host one wait, after which
// lines are dropped without waiting until the stream takes bytes again.
constexpr long long kStallBudgetMicroseconds = 2000000;
constexpr long long kBudgetWindowSeconds = 60;

// A pipe with room (poll reports it when a page is free) takes a write of up to this many bytes
// whole, without blocking; a longer line on a blocking pipe goes in pieces of at most this size.
constexpr std::size_t kAtomicPipeWrite = PIPE_BUF;

// Lines up to this size are copied with their line end into one buffer on the stack; longer ones
// (a salt can be many megabytes) go out as two pieces of one writev, without a copy.
constexpr std::size_t kStackLineSize = 512;

// Set when a wait for the reader timed out, cleared when the stream reports itself writable again.
// Guarded by lineLock, as is everything below that a line changes.
bool stalled = false;

// Held for the whole of a line, so that the lines of two threads never interleave when the
// stream takes a line in parts (a socket, or a pipe and a line longer than PIPE_BUF). Waits for
// room happen under it, each no longer than what is left of the budget.
pthread_mutex_t lineLock = PTHREAD_MUTEX_INITIALIZER;

// What a stall left unwritten of a line already begun; it goes out before any other line, so that
// no line runs on from the cut.
char* owedBytes = nullptr;
std::size_t owedSize = 0;

// The time spent waiting for the reader, by the second (of the monotonic clock) in which each
// wait began; a slot whose second is over a window old counts for nothing.
struct WaitedSecond {
  long long second = -1;
  long long microseconds = 0;
};
constexpr int kWaitedSeconds = 64;  // more than the window and the longest wait
WaitedSecond waited[kWaitedSeconds];

// In a child made by fork while another thread held the lock, the lock would stay taken for ever;
// an owed end stays the parent's to finish, and the child's waits are its own.
void resetAfterFork() {
  pthread_mutex_init(&lineLock, nullptr);
  owedBytes = nullptr;
  owedSize = 0;
  stalled = false;
  for (WaitedSecond& slot : waited) slot = WaitedSecond{};
}
const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, resetAfterFork);

class LineLock {
 public:
  LineLock() { pthread_mutex_lock(&lineLock); }
  ~LineLock() { pthread_mutex_unlock(&lineLock); }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;
};

long long monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// What is left of the budget now. Every wait that began within the window and the longest wait
// before it counts, so that the waits that overlap any one window never sum to more than it.
long long budgetLeft(long long now) {
  const long long second = now / 1000000;
  const long long oldest = second - kBudgetWindowSeconds - kStallBudgetMicroseconds / 1000000 - 1;
  long long spent = 0;
  for (const WaitedSecond& slot : waited) {
    if (slot.second >= oldest) spent += slot.microseconds;
  }
  return spent < kStallBudgetMicroseconds ? kStallBudgetMicroseconds - spent : 0;
}

void spend(long long start, long long microseconds) {
  const long long second = start / 1000000;
  WaitedSecond& slot = waited[second % kWaitedSeconds];
  if (slot.second != second) slot = WaitedSecond{second, 0};
  slot.microseconds += microseconds;
}

// What kind of stream fd 1 is, which decides how a line is written to it.
enum class Stream {
  neverBlocks,  // a regular file, /dev/null and the other memory devices: written at once
  terminal,     // the terminal's own flow control (Ctrl-S) holds the writer, as it should
  socket,       // sent with MSG_DONTWAIT, so that it never blocks, and without SIGPIPE
  waitable,     // a pipe, a FIFO or another device: room is waited for when it blocks
};

// What fd 1 is, and whether it blocks.
struct StreamFacts {
  Stream stream = Stream::neverBlocks;
  bool blocks = false;
};

// What a call learns once for all its lines: its stream's facts, and whether the host ignores
// SIGPIPE (-1: not asked yet). A thread's calls run one at a time, so no other thread ever reads
// it.
struct CallState {
  int depth = 0;
  bool linesDropped = false;  // the innermost open call's choice
  bool streamKnown = false;
  StreamFacts stream;
  int sigpipeIgnored = -1;
  bool lineLost = false;
};
thread_local CallState currentCall;

StreamFacts learnStream() {
  struct stat status {};
  // A closed fd 1 fails every write at once, as a stream that never blocks does.
  if (fstat(kOutput, &status) != 0 || S_ISREG(status.st_mode)) return {Stream::neverBlocks, false};
  if (S_ISSOCK(status.st_mode)) return {Stream::socket, false};
  if (S_ISCHR(status.st_mode)) {
    // Major 1 holds /dev/null, /dev/zero and /dev/full: memory devices, which never wait.
    if (major(status.st_rdev) == 1) return {Stream::neverBlocks, false};
    termios settings{};
    if (ioctl(kOutput, TCGETS, &settings) == 0) return {Stream::terminal, false};
  }
  const int flags = fcntl(kOutput, F_GETFL);
  return {Stream::waitable, flags >= 0 && !(flags & O_NONBLOCK)};
}

// Asked once per line, or once per call: the host can change fd 1 between calls, and a call is
// over in microseconds.
StreamFacts streamFacts() {
  if (currentCall.depth > 0 && currentCall.streamKnown) return currentCall.stream;
  const StreamFacts facts = learnStream();
  if (currentCall.depth > 0) {
    currentCall.streamKnown = true;
    currentCall.stream = facts;
  }
  return facts;
}

bool hostIgnoresSigpipe() {
  if (currentCall.depth > 0 && currentCall.sigpipeIgnored >= 0)
    return currentCall.sigpipeIgnored == 1;
  struct sigaction disposition {};
  const bool ignored = sigaction(SIGPIPE, nullptr, &disposition) == 0 &&
                       !(disposition.sa_flags & SA_SIGINFO) && disposition.sa_handler == SIG_IGN;
  if (currentCall.depth > 0) currentCall.sigpipeIgnored = ignored ? 1 : 0;
  return ignored;
}

// Keeps a write to a reader that has gone from killing a host that leaves SIGPIPE at its default:
// before the first write() of a line the signal is blocked on this thread, and the one a write
// raised is taken back before the host's mask is restored. A SIGPIPE the host had pending stays
// pending. Where the host ignores SIGPIPE (Node does), the mask is left alone: a system call costs
// about half a microsecond here, as much as the write itself.
class SigpipeGuard {
 public:
  SigpipeGuard() = default;
  ~SigpipeGuard() {
    if (!blocked_) return;
    if (raised_ && !hostPending_) {
      const timespec now{};
      while (sigtimedwait(&pipeOnly_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    if (!hostBlocks_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Called before a write that could raise SIGPIPE; does its work once per line.
  void protect() {
    if (checked_) return;
    checked_ = true;
    if (hostIgnoresSigpipe()) return;
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_) == 0;
    hostBlocks_ = sigismember(&previous_, SIGPIPE) == 1;
    // An unblocked SIGPIPE would have been delivered already; only a blocked one can be pending.
    if (hostBlocks_) {
      sigset_t pending;
      hostPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
  }

  void noteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipeOnly_{};
  sigset_t previous_{};
  bool checked_ = false;
  bool blocked_ = false;
  bool hostBlocks_ = false;
  bool hostPending_ = false;
  bool raised_ = false;
};

// The bytes of a line still to be written, as at most two pieces.
class Pending {
 public:
  Pending(const char* first, std::size_t firstSize, const char* second, std::size_t secondSize) {
    add(first, firstSize);
    add(second, secondSize);
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (int i = 0; i < count_; ++i) total += pieces_[i].iov_len;
    return total;
  }
  bool empty() const { return count_ == 0; }

  // Writes up to `limit` of the bytes in one system call.
  ssize_t writeSome(Stream stream, std::size_t limit, SigpipeGuard& guard) const {
    iovec pieces[2];
    int count = 0;
    for (int i = 0; i < count_ && limit > 0; ++i, ++count) {
      pieces[i].iov_base = pieces_[i].iov_base;
      pieces[i].iov_len = pieces_[i].iov_len < limit ? pieces_[i].iov_len : limit;
      limit -= pieces[i].iov_len;
    }
    if (stream == Stream::socket) {
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t sent = sendmsg(kOutput, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0 || errno != ENOTSOCK) return sent;
    }
    // A pipe raises SIGPIPE, and so may anything fd 1 became since the stream was looked at.
    if (stream != Stream::neverBlocks) guard.protect();
    return count == 1 ? write(kOutput, pieces[0].iov_base, pieces[0].iov_len)
                      : writev(kOutput, pieces, count);
  }

  void advance(std::size_t written) {
    while (count_ > 0 && written >= pieces_[0].iov_len) {
      written -= pieces_[0].iov_len;
      pieces_[0] = pieces_[1];
      --count_;
    }
    if (count_ > 0) {
      pieces_[0].iov_base = static_cast<char*>(pieces_[0].iov_base) + written;
      pieces_[0].iov_len -= written;
    }
  }

  // Copies what is left into `out`, which holds size() bytes.
  void copyTo(char* out) const {
    for (int i = 0; i < count_; ++i) {
      std::memcpy(out, pieces_[i].iov_base, pieces_[i].iov_len);
      out += pieces_[i].iov_len;
    }
  }

 private:
  void add(const char* bytes, std::size_t size) {
    if (size == 0) return;
    pieces_[count_].iov_base = const_cast<char*>(bytes);
    pieces_[count_].iov_len = size;
    ++count_;
  }

  iovec pieces_[2] = {};
  int count_ = 0;
};

enum class Outcome { kWritten, kStalled, kFailed };

// True when the stream takes bytes now, or has an error for the next write to report.
bool reportsWritable() {
  pollfd output{kOutput, POLLOUT, 0};
  return poll(&output, 1, 0) > 0;
}

// True once the stream has room, within what is left of the budget; false at once while a stall
// that timed out lasts. A wait that runs out marks the stall.
bool waitForRoom() {
  if (reportsWritable()) {
    stalled = false;
    return true;
  }
  if (stalled) return false;
  const long long start = monotonicMicroseconds();
  const long long budget = budgetLeft(start);
  if (budget == 0) {
    stalled = true;
    return false;
  }
  const long long deadline = start + budget;
  bool room = false;
  for (;;) {
    const long long left = deadline - monotonicMicroseconds();
    if (left <= 0) break;
    pollfd output{kOutput, POLLOUT, 0};
    const int ready = poll(&output, 1, static_cast<int>((left + 999) / 1000));
    if (ready > 0) {
      room = true;
      break;
    }
    if (ready < 0 && errno != EINTR) break;
  }
  spend(start, monotonicMicroseconds() - start);
  if (!room) stalled = true;
  return room;
}

// Writes all of `pending`, waiting for room where a write could block or has found none; what a
// stall past the budget or an error leaves is still in `pending`.
Outcome writeAll(Pending& pending, const StreamFacts& facts, SigpipeGuard& guard) {
  const bool waitFirst = facts.stream == Stream::waitable && facts.blocks;
  while (!pending.empty()) {
    if (waitFirst && !waitForRoom()) return Outcome::kStalled;
    const ssize_t written =
        pending.writeSome(facts.stream, waitFirst ? kAtomicPipeWrite : SIZE_MAX, guard);
    if (written > 0) {
      pending.advance(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitForRoom()) continue;
      return Outcome::kStalled;
    }
    if (written < 0 && errno == EPIPE) guard.noteBrokenPipe();
    return Outcome::kFailed;  // any other error, or a stream that takes nothing
  }
  return Outcome::kWritten;
}

void dropOwed() {
  std::free(owedBytes);
  owedBytes = nullptr;
  owedSize = 0;
}

// Keeps what a stall left of a begun line, to be finished before the next line.
void owe(const Pending& pending) {
  const std::size_t size = pending.size();
  char* bytes = static_cast<char*>(std::malloc(size));
  dropOwed();
  if (!bytes) return;  // without memory the cut cannot be mended
  pending.copyTo(bytes);
  owedBytes = bytes;
  owedSize = size;
}

// Finishes an owed line end; true when the stream is free for a new line.
bool settleOwed(const StreamFacts& facts, SigpipeGuard& guard) {
  if (!owedBytes) return true;
  Pending pending(owedBytes, owedSize, nullptr, 0);
  const Outcome outcome = writeAll(pending, facts, guard);
  if (outcome == Outcome::kStalled) {
    const std::size_t left = pending.size();
    std::memmove(owedBytes, owedBytes + (owedSize - left), left);
    owedSize = left;
    return false;
  }
  dropOwed();  // written, or lost to an error that later lines will meet too
  return true;
}

// Writes one line; false when it did not go out whole.
bool writeLineNow(std::string_view text) {
  const StreamFacts facts = streamFacts();
  const LineLock lock;
  // After a timed-out wait, lines are dropped whole until the reader takes bytes again: a pipe or
  // socket it never reads must not cost a wait per line.
  if (stalled) {
    if (!reportsWritable()) return false;
    stalled = false;
  }

  SigpipeGuard guard;
  // What the host left in C stdio's buffer was written before this line; on a blocking pipe only
  // once there is room, so that the flush cannot block.
  if (__fpending(stdout) != 0) {
    if (facts.stream == Stream::waitable && facts.blocks && !waitForRoom()) return false;
    if (facts.stream != Stream::neverBlocks) guard.protect();
    std::fflush(stdout);
  }
  if (!settleOwed(facts, guard)) return false;

  char line[kStackLineSize];
  const bool fitsOnStack = text.size() < sizeof line;
  if (fitsOnStack) {
    // An empty view may have no data at all (a query that found no UUID writes one).
    if (!text.empty()) std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
  }
  Pending pending = fitsOnStack ? Pending(line, text.size() + 1, nullptr, 0)
                                : Pending(text.data(), text.size(), "\n", 1);
  const std::size_t size = pending.size();
  const Outcome outcome = writeAll(pending, facts, guard);
  // Dropped whole when nothing of it went out; otherwise owed.
  if (outcome == Outcome::kStalled && pending.size() != size) owe(pending);
  return outcome == Outcome::kWritten;
}

}  // namespace

void writeStandardOutputLine(std::string_view text) {
  static_cast<void>(forkHandlerRegistered);
  // Before anything else: a call that drops its lines never asks fd 1 or the host a thing.
  if (currentCall.linesDropped) return;
  if (!writeLineNow(text) && currentCall.depth > 0) currentCall.lineLost = true;
}

StandardOutputCall::StandardOutputCall(Diagnostics diagnostics)
    : enclosingDropped_(currentCall.linesDropped) {
  if (currentCall.depth++ == 0) currentCall.lineLost = false;
  currentCall.linesDropped = diagnostics == Diagnostics::dropped;
}

StandardOutputCall::~StandardOutputCall() {
  currentCall.linesDropped = enclosingDropped_;
  if (--currentCall.depth == 0) {
    currentCall.streamKnown = false;
    currentCall.sigpipeIgnored = -1;
  }
}

bool StandardOutputCall::everyLineWritten() const {
  return !currentCall.lineLost;
}

// The system code page here is UTF-8, which is what every line is written in: the UUID line is
// one like any other.
void writeUuidLine(std::string_view uuid) {
  writeStandardOutputLine(uuid);
}
