// Standard output on Linux: every line in one write to file descriptor 1, whole or not at all.
//
// The host owns fd 1 and may have made it non-blocking (Node does so for a pipe or socket as soon
// as the application touches process.stdout), so a write can fail with EAGAIN or take only part
// of a line. C stdio would then drop the line or leave half of it for the next line to run on
// from. Here a stalled reader is waited for, for a bounded time; a line once begun is finished
// before any other; and a reader that has stopped for good costs the host one wait, not one per
// line. The write bypasses C stdio, which would split a line into its text and its line end.
#include "../standard_output.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kOutput = STDOUT_FILENO;

// How long one stall of the reader is waited for. A reader that pauses for about 1.5 s (a
// supervisor busy elsewhere, a parent that reads in bursts) must lose nothing; the rest is room
// for it to be scheduled again on a loaded machine. A reader that never reads costs the host this
// once, after which lines are dropped without waiting.
constexpr int kStallMilliseconds = 2000;

// Lines up to this size are copied with their line end into one buffer on the stack; longer ones
// (a salt can be many megabytes) go out as two pieces of one writev, without a copy.
constexpr std::size_t kStackLineSize = 512;

// Set when a wait for the reader timed out, cleared when the stream reports itself writable again.
std::atomic<bool> stalled{false};

// Held for the whole of a line, so that the lines of two threads never interleave when the
// stream takes a line in parts (a socket, or a pipe and a line longer than PIPE_BUF).
pthread_mutex_t lineLock = PTHREAD_MUTEX_INITIALIZER;

// What a stall left unwritten of a line already begun; it goes out before any other line, so that
// no line runs on from the cut. Guarded by lineLock.
char* owedBytes = nullptr;
std::size_t owedSize = 0;

// In a child made by fork while another thread held the lock, the lock would stay taken for ever;
// an owed end stays the parent's to finish.
void resetAfterFork() {
  pthread_mutex_init(&lineLock, nullptr);
  owedBytes = nullptr;
  owedSize = 0;
}
const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, resetAfterFork);

class LineLock {
 public:
  LineLock() { pthread_mutex_lock(&lineLock); }
  ~LineLock() { pthread_mutex_unlock(&lineLock); }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;
};

// What the open batches of this thread have learnt: whether the host ignores SIGPIPE (-1: not
// asked yet). A thread's calls run one at a time, so no other thread ever reads it.
struct BatchState {
  int depth = 0;
  int sigpipeIgnored = -1;
};
thread_local BatchState batch;

// Asked once per line, or once per batch: the host can change its mind between calls, and a
// call is over in microseconds.
bool hostIgnoresSigpipe() {
  if (batch.depth > 0 && batch.sigpipeIgnored >= 0) return batch.sigpipeIgnored == 1;
  struct sigaction disposition {};
  const bool ignored = sigaction(SIGPIPE, nullptr, &disposition) == 0 &&
                       !(disposition.sa_flags & SA_SIGINFO) && disposition.sa_handler == SIG_IGN;
  if (batch.depth > 0) batch.sigpipeIgnored = ignored ? 1 : 0;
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

// Whether fd 1 was a socket at the last line. A socket takes MSG_NOSIGNAL, which spares the
// guard's system calls; a wrong guess costs one failed send and corrects itself.
std::atomic<bool> outputIsSocket{true};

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

  ssize_t writeSome(SigpipeGuard& guard) const {
    if (outputIsSocket.load(std::memory_order_relaxed)) {
      msghdr message{};
      message.msg_iov = const_cast<iovec*>(pieces_);
      message.msg_iovlen = static_cast<std::size_t>(count_);
      const ssize_t sent = sendmsg(kOutput, &message, MSG_NOSIGNAL);
      if (sent >= 0 || errno != ENOTSOCK) return sent;
      outputIsSocket.store(false, std::memory_order_relaxed);
    }
    guard.protect();
    return count_ == 1 ? write(kOutput, pieces_[0].iov_base, pieces_[0].iov_len)
                       : writev(kOutput, pieces_, count_);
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

long long monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when the stream takes bytes now, or has an error for the next write to report.
bool reportsWritable() {
  pollfd output{kOutput, POLLOUT, 0};
  return poll(&output, 1, 0) > 0;
}

// Waits until the stream takes bytes again or `deadline` passes; false on the deadline.
bool waitWritable(long long deadline) {
  for (;;) {
    const long long left = deadline - monotonicMilliseconds();
    if (left <= 0) return false;
    pollfd output{kOutput, POLLOUT, 0};
    const int ready = poll(&output, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Writes all of `pending`, waiting out each stall of the reader for up to the bound; what a stall
// past the bound or an error leaves is still in `pending`.
Outcome writeAll(Pending& pending, SigpipeGuard& guard) {
  long long stallDeadline = -1;  // set at the first EAGAIN since the reader last took bytes
  while (!pending.empty()) {
    const ssize_t written = pending.writeSome(guard);
    if (written > 0) {
      pending.advance(static_cast<std::size_t>(written));
      stallDeadline = -1;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stallDeadline < 0) stallDeadline = monotonicMilliseconds() + kStallMilliseconds;
      if (waitWritable(stallDeadline)) continue;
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
bool settleOwed(SigpipeGuard& guard) {
  if (!owedBytes) return true;
  Pending pending(owedBytes, owedSize, nullptr, 0);
  const Outcome outcome = writeAll(pending, guard);
  if (outcome == Outcome::kStalled) {
    const std::size_t left = pending.size();
    std::memmove(owedBytes, owedBytes + (owedSize - left), left);
    owedSize = left;
    stalled.store(true);
    return false;
  }
  dropOwed();  // written, or lost to an error that later lines will meet too
  return true;
}

}  // namespace

void writeStandardOutputLine(std::string_view text) {
  static_cast<void>(forkHandlerRegistered);
  const LineLock lock;
  // After a timed-out wait, lines are dropped whole until the reader takes bytes again: a pipe or
  // socket it never reads must not cost a wait per line.
  if (stalled.load() && !reportsWritable()) return;
  stalled.store(false);

  SigpipeGuard guard;
  // What the host left in C stdio's buffer was written before this line.
  if (__fpending(stdout) != 0) {
    guard.protect();
    std::fflush(stdout);
  }
  if (!settleOwed(guard)) return;

  char line[kStackLineSize];
  const bool fitsOnStack = text.size() < sizeof line;
  if (fitsOnStack) {
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
  }
  Pending pending = fitsOnStack ? Pending(line, text.size() + 1, nullptr, 0)
                                : Pending(text.data(), text.size(), "\n", 1);
  const std::size_t size = pending.size();
  if (writeAll(pending, guard) == Outcome::kStalled) {
    // Dropped whole when nothing of it went out; otherwise owed.
    if (pending.size() != size) owe(pending);
    stalled.store(true);
  }
}

StandardOutputBatch::StandardOutputBatch() {
  ++batch.depth;
}

StandardOutputBatch::~StandardOutputBatch() {
  if (--batch.depth == 0) batch.sigpipeIgnored = -1;
}
