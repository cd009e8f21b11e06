// The diagnostic lines: their bytes, their order across the three kinds (text, result code and
// the UUID line, which on Windows leaves as wide characters on the C runtime's stdout), recovery
// after a failed write, and on Linux what reaches real pipes and sockets that are non-blocking,
// slow, stalled for good or closed, with one write per line.
#include "diagnostic_output.h"
#include "hardware_values.h"
#include "standard_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#endif

namespace {

template <typename Write>
std::string capture(Write write) {
  testing::internal::CaptureStdout();
  write();
  return testing::internal::GetCapturedStdout();
}

TEST(DiagnosticOutput, KeepsTheOrderOfTextResultCodeAndUuidLines) {
  const std::string output = capture([] {
    writeLine("s6");
    writeResultCodeLine(-3);
    writeUuidLine("11111");
    writeLine("");
    writeResultCodeLine(2147483647);
    writeResultCodeLine(-2147483647 - 1);
    writeLine("after");
  });
  EXPECT_EQ(output, "s6\n-3\n11111\n\n2147483647\n-2147483648\nafter\n");
}

// A query that found no UUID writes its UUID line empty, from a view that may have no data.
TEST(DiagnosticOutput, WritesAnEmptyUuidLineAsALineEndOnly) {
  EXPECT_EQ(capture([] { writeUuidLine(""); }), "\n");
  EXPECT_EQ(capture([] { writeUuidLine(std::string_view()); }), "\n");
  EXPECT_EQ(capture([] { writeLine(std::string_view()); }), "\n");
}

// A call that drops its lines drops every kind of them (the UUID line too, which on Windows leaves
// as wide characters), a call opened inside it chooses for itself, and the enclosing call's choice
// holds again once it ends. A dropped line is no lost line.
TEST(DiagnosticOutput, ACallThatDropsItsLinesWritesNone) {
  const std::string output = capture([] {
    const StandardOutputCall outer;
    writeLine("before");
    {
      const StandardOutputCall quiet(Diagnostics::dropped);
      writeLine("s6");
      writeResultCodeLine(1);
      writeUuidLine("11111");
      writeStandardOutputLine("{}");
      {
        const StandardOutputCall inner;
        writeLine("inner");
      }
      writeUuidLine("dropped again");
      EXPECT_TRUE(quiet.everyLineWritten());
    }
    writeUuidLine("after");
    EXPECT_TRUE(outer.everyLineWritten());
  });
  EXPECT_EQ(output, "before\ninner\nafter\n");
}

#ifdef _WIN32
// Standard output made a handle that refuses writes for one call, then given back: that line's
// write really fails in the C runtime, and only that line is lost, the wide UUID line too.
class RefusingStandardOutput {
 public:
  RefusingStandardOutput() : saved_(_dup(1)) {
    std::fflush(stdout);
    const int readOnly = _open("NUL", _O_RDONLY);
    EXPECT_GE(readOnly, 0);
    EXPECT_EQ(_dup2(readOnly, 1), 0);
    _close(readOnly);
  }
  ~RefusingStandardOutput() {
    _dup2(saved_, 1);
    _close(saved_);
  }
  RefusingStandardOutput(const RefusingStandardOutput&) = delete;
  RefusingStandardOutput& operator=(const RefusingStandardOutput&) = delete;

 private:
  int saved_;
};

TEST(DiagnosticOutput, AFailedWriteLosesOnlyItsOwnLine) {
  bool firstWritten = true;
  bool secondWritten = true;
  const std::string output = capture([&] {
    {
      const StandardOutputCall call;
      {
        const RefusingStandardOutput refusing;
        writeLine("lost");
      }
      writeLine("kept");
      writeResultCodeLine(1);
      firstWritten = call.everyLineWritten();
    }
    const StandardOutputCall call;
    {
      const RefusingStandardOutput refusing;
      writeUuidLine("lost too");
    }
    writeLine("also kept");
    secondWritten = call.everyLineWritten();
  });
  EXPECT_EQ(output, "kept\n1\nalso kept\n");
  EXPECT_FALSE(firstWritten);
  EXPECT_FALSE(secondWritten);
  EXPECT_EQ(std::ferror(stdout), 0);
}
#else
// The system code page is UTF-8 here: the UUID line's bytes leave as they are.
TEST(DiagnosticOutput, WritesTheUuidLinesBytesAsTheyAre) {
  EXPECT_EQ(capture([] { writeUuidLine("z\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"); }),
            "z\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\n");
}

// ---- Real pipes and sockets as standard output -------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

enum class Kind { kPipe, kPacketPipe, kSocket, kSmallSocket, kPacketSocket };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kPipe:
      return "pipe";
    case Kind::kPacketPipe:
      return "packet pipe";
    case Kind::kSocket:
      return "socket";
    case Kind::kSmallSocket:
      return "socket with a small send buffer";
    case Kind::kPacketSocket:
      return "sequenced-packet socket";
  }
  return "?";
}

// A reading end and a writing end; the packet kinds deliver one write per read.
struct Channel {
  Fd reader;
  Fd writer;
};

Channel makeChannel(Kind kind, bool nonBlocking) {
  int ends[2] = {-1, -1};
  if (kind == Kind::kPipe || kind == Kind::kPacketPipe) {
    EXPECT_EQ(pipe2(ends, O_CLOEXEC | (kind == Kind::kPacketPipe ? O_DIRECT : 0)), 0);
  } else {
    const int type = kind == Kind::kPacketSocket ? SOCK_SEQPACKET : SOCK_STREAM;
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends), 0);
    if (kind == Kind::kSmallSocket) {
      const int size = 4096;  // the kernel doubles it and keeps a minimum
      EXPECT_EQ(setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    }
  }
  Channel channel{Fd(ends[0]), Fd(ends[1])};
  if (nonBlocking) {
    EXPECT_EQ(fcntl(channel.writer.get(), F_SETFL, O_NONBLOCK), 0);
  }
  return channel;
}

// Points standard output at `fd` for the life of the object, in this process.
class StandardOutputAt {
 public:
  explicit StandardOutputAt(int fd) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~StandardOutputAt() {
    std::fflush(stdout);
    dup2(saved_.get(), STDOUT_FILENO);
  }

 private:
  Fd saved_;
};

// Runs `body` in a child process whose standard output is `output`; the writer's state is
// process-wide, so a stall left behind by one test cannot reach another. Returns the child's pid.
// The child is ended by SIGALRM after 30 s.
pid_t startWriter(int output, const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a writer that hangs ends, and with it the test
    dup2(output, STDOUT_FILENO);
    body();
    _exit(0);
  }
  return pid;
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Reads until end of file, or until `limit` bytes when it is not zero.
std::string readAll(int fd, std::size_t limit = 0) {
  std::string bytes;
  char buffer[65536];
  while (limit == 0 || bytes.size() < limit) {
    const std::size_t want =
        limit == 0 ? sizeof buffer : std::min(sizeof buffer, limit - bytes.size());
    const ssize_t got = read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Reads the records of a packet channel until end of file.
std::vector<std::string> readRecords(int fd) {
  std::vector<std::string> records;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    records.emplace_back(buffer.data(), static_cast<std::size_t>(got));
  }
  return records;
}

// The records as their sizes and beginnings, for failure messages of a readable length.
std::string summary(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& record : records) {
    text += "[" + std::to_string(record.size()) + " bytes: " + record.substr(0, 24) + "] ";
  }
  return text;
}

// Line `index` of a test run: its number, then filler up to `size` bytes, all distinct.
std::string numberedLine(std::size_t index, std::size_t size) {
  std::string text = std::to_string(index) + ":";
  while (text.size() < size) text.push_back(static_cast<char>('a' + (index + text.size()) % 26));
  return text;
}

// Sizes around the pipe's atomic limit (4096) and its capacity (65536), and short ones.
const std::size_t kLineSizes[] = {3, 17, 100, 4095, 4096, 4097, 10000, 70000, 17, 0};

std::size_t lineSize(std::size_t index) {
  return kLineSizes[index % (sizeof kLineSizes / sizeof kLineSizes[0])];
}

TEST(DiagnosticOutputLinux, WritesEachLineInOneWriteAfterPendingStdioOutput) {
  for (const Kind kind : {Kind::kPacketPipe, Kind::kPacketSocket}) {
    SCOPED_TRACE(kindName(kind));
    Channel channel = makeChannel(kind, false);
    // A packet pipe splits writes above PIPE_BUF; a sequenced-packet socket keeps up to its
    // send buffer (212992 bytes by default) as one record.
    const std::string longText(kind == Kind::kPacketSocket ? 50000 : 4000, 'x');
    {
      const StandardOutputAt redirect(channel.writer.get());
      std::fputs("host text", stdout);  // left in stdio's buffer by the host
      writeLine("s6");
      writeResultCodeLine(-3);
      writeUuidLine("00112233-4455-6677-8899-AABBCCDDEEFF");
      writeLine("");
      writeLine(longText);
    }
    channel.writer.reset();
    const std::vector<std::string> expected = {
        "host text", "s6\n",         "-3\n", "00112233-4455-6677-8899-AABBCCDDEEFF\n",
        "\n",        longText + "\n"};
    const std::vector<std::string> records = readRecords(channel.reader.get());
    EXPECT_EQ(summary(records), summary(expected));
    EXPECT_TRUE(records == expected);
  }
}

TEST(DiagnosticOutputLinux, AFailedWriteLosesOnlyItsOwnLine) {
  Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  Channel channel = makeChannel(Kind::kPipe, false);
  {
    const StandardOutputAt redirect(full.get());
    writeLine("lost");
    writeResultCodeLine(7);
    writeUuidLine("lost too");
  }
  {
    const StandardOutputAt redirect(channel.writer.get());
    writeLine("kept");
    writeResultCodeLine(1);
    writeUuidLine("also kept");
  }
  channel.writer.reset();
  EXPECT_EQ(readAll(channel.reader.get()), "kept\n1\nalso kept\n");
}

void ignoreSignal(int) {}

// A reader that stops for about 1.5 s while the writer has far more than the stream holds: the
// writer waits, also when signals keep interrupting its wait, and every line arrives whole, in
// order, byte for byte.
TEST(DiagnosticOutputLinux, AReaderThatPausesLosesNothing) {
  struct Case {
    Kind kind;
    bool interrupted;
  };
  for (const Case test :
       {Case{Kind::kPipe, false}, Case{Kind::kSmallSocket, false}, Case{Kind::kPipe, true}}) {
    SCOPED_TRACE(std::string(kindName(test.kind)) + (test.interrupted ? ", interrupted" : ""));
    constexpr std::size_t kLines = 200;
    std::string expected;
    for (std::size_t i = 0; i < kLines; ++i) expected += numberedLine(i, lineSize(i)) + "\n";

    // A handler without SA_RESTART, inherited by the writer: its waits end with EINTR.
    struct sigaction interrupt {};
    interrupt.sa_handler = ignoreSignal;
    struct sigaction previous {};
    sigaction(SIGUSR1, &interrupt, &previous);
    Channel channel = makeChannel(test.kind, true);
    const pid_t writer = startWriter(channel.writer.get(), [&] {
      channel.reader.reset();
      for (std::size_t i = 0; i < kLines; ++i) writeLine(numberedLine(i, lineSize(i)));
    });
    channel.writer.reset();
    std::string received = readAll(channel.reader.get(), 100000);
    const auto resume = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < resume) {
      if (test.interrupted) kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    received += readAll(channel.reader.get());

    const int status = waitForExit(writer);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the received bytes differ from the lines written";
  }
}

// A reader that never reads: one bounded wait, then lines are dropped whole without waiting,
// never a part of one, also with several threads writing (the others held behind the line lock
// for no longer than that wait) and on a pipe the host left blocking; once the reader drains the
// stream, lines go out again. Each case waits its bound once: as separate tests they run in
// parallel.
struct NeverReadCase {
  const char* name;
  Kind kind;
  std::size_t threads;
  bool nonBlocking;
};

class NeverReadingReader : public testing::TestWithParam<NeverReadCase> {};

TEST_P(NeverReadingReader, CostsOneBoundedWaitAndWholeLines) {
  const NeverReadCase& test = GetParam();
  const Kind kind = test.kind;
  const std::size_t threads = test.threads;
  constexpr std::size_t kLines = 1000;
  Channel channel = makeChannel(kind, test.nonBlocking);
  Channel report = makeChannel(Kind::kPipe, false);  // the writer's elapsed time, in ms
  Channel resume = makeChannel(Kind::kPipe, false);  // the reader has drained the stream
  const pid_t writer = startWriter(channel.writer.get(), [&] {
    // Only the parent's ends stay open there, so that a failed test cannot leave this waiting.
    channel.reader.reset();
    report.reader.reset();
    resume.writer.reset();
    const auto start = std::chrono::steady_clock::now();
    // Thread t writes the lines whose index leaves t when divided by the number of threads.
    auto writeShare = [&](std::size_t share) {
      for (std::size_t i = share; i < kLines; i += threads) writeLine(numberedLine(i, lineSize(i)));
    };
    std::vector<std::thread> others;
    for (std::size_t t = 1; t < threads; ++t) others.emplace_back(writeShare, t);
    writeShare(0);
    for (std::thread& other : others) other.join();
    const long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
    if (write(report.writer.get(), &elapsed, sizeof elapsed) != sizeof elapsed) _exit(2);
    char go = 0;
    if (read(resume.reader.get(), &go, 1) != 1) _exit(3);
    // A line longer than the pipe that the stall cut is finished first, as far as the room
    // the reader makes allows without a wait (the stall used the budget up), so "end" may
    // take a few tries; each that fails writes nothing.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const StandardOutputCall call;
      writeLine("end");
      if (call.everyLineWritten()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  channel.writer.reset();
  report.writer.reset();

  long long elapsed = -1;
  ASSERT_EQ(read(report.reader.get(), &elapsed, sizeof elapsed),
            static_cast<ssize_t>(sizeof elapsed));
  // About the one wait (2 s): a guard against a wait per line or a write that blocks, not a
  // measure of speed.
  EXPECT_LT(elapsed, 5000);

  // Drain what the stream holds, then let the writer go on.
  EXPECT_EQ(fcntl(channel.reader.get(), F_SETFL, O_NONBLOCK), 0);
  std::string received = readAll(channel.reader.get());
  EXPECT_EQ(fcntl(channel.reader.get(), F_SETFL, 0), 0);
  ASSERT_EQ(write(resume.writer.get(), "g", 1), 1);
  received += readAll(channel.reader.get());
  const int status = waitForExit(writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Every line is one of those written, whole, in its thread's order; some were dropped; "end"
  // came last.
  std::vector<std::size_t> next(threads, 0);
  std::size_t lines = 0;
  std::size_t start = 0;
  bool ended = false;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = received.substr(start, end - start);
    ASSERT_FALSE(ended) << "a line after the last one";
    if (line == "end") {
      ended = true;
      continue;
    }
    const std::size_t index = std::stoul(line.substr(0, line.find(':')));
    ASSERT_GE(index, next[index % threads]) << "a line out of order";
    ASSERT_TRUE(line == numberedLine(index, lineSize(index)))
        << "line " << index << " has " << line.size() << " of " << lineSize(index) << " bytes";
    next[index % threads] = index + 1;
    ++lines;
  }
  EXPECT_EQ(start, received.size()) << "a piece of a line at the end";
  EXPECT_TRUE(ended);
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, kLines);
}

const NeverReadCase kNeverReadCases[] = {
    {"pipe_non_blocking", Kind::kPipe, 1, true},
    {"socket_non_blocking", Kind::kSocket, 1, true},
    {"pipe_four_threads_non_blocking", Kind::kPipe, 4, true},
    {"pipe_blocking", Kind::kPipe, 1, false},
    {"pipe_four_threads_blocking", Kind::kPipe, 4, false},
    {"socket_four_threads_blocking", Kind::kSocket, 4, false},
};
INSTANTIATE_TEST_SUITE_P(DiagnosticOutputLinux, NeverReadingReader,
                         testing::ValuesIn(kNeverReadCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

constexpr std::size_t kAtomicPipeWrite = 4096;  // PIPE_BUF

// Checks that `received` holds only whole lines of those numberedLine gave, in order, with none
// run into another or cut; returns how many there are.
std::size_t countWholeLines(const std::string& received) {
  std::size_t lines = 0;
  std::size_t next = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = received.substr(start, end - start);
    const std::size_t index = std::stoul(line.substr(0, line.find(':')));
    EXPECT_GE(index, next) << "a line out of order";
    EXPECT_TRUE(line == numberedLine(index, lineSize(index)))
        << "line " << index << " has " << line.size() << " of " << lineSize(index) << " bytes";
    next = index + 1;
    ++lines;
  }
  // A line that a stall cut is finished before any other; only the last can stay unfinished
  // when the writer ends first.
  if (start < received.size()) {
    const std::string rest = received.substr(start);
    const std::size_t index = std::stoul(rest.substr(0, rest.find(':')));
    EXPECT_GT(lineSize(index), kAtomicPipeWrite) << "a line that fits one write was cut";
    EXPECT_TRUE(numberedLine(index, lineSize(index)).compare(0, rest.size(), rest) == 0)
        << "the last bytes are no beginning of line " << index;
  }
  return lines;
}

// A reader that takes one page every 1.9 s, each time just before a wait would run out: the
// waits together stay within the budget (about 2 s) instead of holding the writer for as long as
// the reader likes, and what arrives is whole lines in order.
TEST(DiagnosticOutputLinux, ASlowReaderHoldsTheWriterNoLongerThanTheBudget) {
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking pipe" : "blocking pipe");
    constexpr std::size_t kLines = 600;  // about 1.6 MB, far more than the pipe holds
    Channel channel = makeChannel(Kind::kPipe, nonBlocking);
    Channel report = makeChannel(Kind::kPipe, false);  // the writer's elapsed time, in ms
    const pid_t writer = startWriter(channel.writer.get(), [&] {
      channel.reader.reset();
      report.reader.reset();
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < kLines; ++i) writeLine(numberedLine(i, lineSize(i)));
      const long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
      if (write(report.writer.get(), &elapsed, sizeof elapsed) != sizeof elapsed) _exit(2);
    });
    channel.writer.reset();
    report.writer.reset();

    // Until the writer reports: a page, then 1.9 s of nothing.
    std::string received;
    long long elapsed = -1;
    for (;;) {
      received += readAll(channel.reader.get(), 4096);
      pollfd done{report.reader.get(), POLLIN, 0};
      if (poll(&done, 1, 1900) > 0) break;
    }
    ASSERT_EQ(read(report.reader.get(), &elapsed, sizeof elapsed),
              static_cast<ssize_t>(sizeof elapsed));
    received += readAll(channel.reader.get());
    const int status = waitForExit(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A guard against waits that follow the reader's pace (dozens of 1.9 s), not a measure of
    // speed.
    EXPECT_LT(elapsed, 5000);
    const std::size_t lines = countWholeLines(received);
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, kLines);
  }
}

// Two threads writing long lines at once to a stream that takes them in parts: no line of one
// runs into a line of the other.
TEST(DiagnosticOutputLinux, LinesOfTwoThreadsNeverInterleave) {
  for (const Kind kind : {Kind::kPipe, Kind::kSmallSocket}) {
    SCOPED_TRACE(kindName(kind));
    constexpr int kLinesEach = 100;
    constexpr std::size_t kSize = 20000;  // far above PIPE_BUF
    Channel channel = makeChannel(kind, true);
    const pid_t writer = startWriter(channel.writer.get(), [&] {
      channel.reader.reset();
      auto writeMany = [](char letter) {
        const std::string text(kSize, letter);
        for (int i = 0; i < kLinesEach; ++i) writeLine(text);
      };
      std::thread other(writeMany, 'b');
      writeMany('a');
      other.join();
    });
    channel.writer.reset();
    const std::string received = readAll(channel.reader.get());
    const int status = waitForExit(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    int counts[2] = {0, 0};
    std::size_t start = 0;
    for (std::size_t end; (end = received.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = received.substr(start, end - start);
      ASSERT_TRUE(line.size() == kSize && line == std::string(kSize, line[0]))
          << "two lines interleave or one is cut (" << line.size() << " bytes)";
      ++counts[line[0] == 'a' ? 0 : 1];
    }
    EXPECT_EQ(start, received.size());
    EXPECT_EQ(counts[0], kLinesEach);
    EXPECT_EQ(counts[1], kLinesEach);
  }
}

// A host that leaves SIGPIPE at its default writes lines to a reader that has gone: it lives on,
// its signal mask is as before, and a SIGPIPE of its own that was pending stays pending.
TEST(DiagnosticOutputLinux, AReaderThatHasGoneRaisesNoSigpipeInTheHost) {
  struct Case {
    const char* name;
    Kind kind;
    bool hostBlocks;
    bool hostPending;
    bool inCall;
  };
  const Case cases[] = {
      {"pipe", Kind::kPipe, false, false, false},
      {"pipe, SIGPIPE blocked by the host", Kind::kPipe, true, false, false},
      {"pipe, the host's own SIGPIPE pending", Kind::kPipe, true, true, false},
      {"socket", Kind::kSocket, false, false, false},
      {"pipe, lines of one call", Kind::kPipe, false, false, true},
      {"pipe, lines of one call, SIGPIPE blocked by the host", Kind::kPipe, true, false, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Channel channel = makeChannel(test.kind, false);
    channel.reader.reset();
    const pid_t writer = startWriter(channel.writer.get(), [&] {
      signal(SIGPIPE, SIG_DFL);
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      pthread_sigmask(test.hostBlocks ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly, nullptr);
      if (test.hostPending) raise(SIGPIPE);
      std::optional<StandardOutputCall> call;
      if (test.inCall) call.emplace();
      std::fputs("host text", stdout);  // flushed by the first line, also into the broken pipe
      writeLine("s6");
      writeResultCodeLine(1);
      writeUuidLine("11111");
      call.reset();
      sigset_t mask;
      sigset_t pending;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      sigpending(&pending);
      if ((sigismember(&mask, SIGPIPE) == 1) != test.hostBlocks) _exit(10);
      if ((sigismember(&pending, SIGPIPE) == 1) != test.hostPending) _exit(11);
    });
    channel.writer.reset();
    const int status = waitForExit(writer);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: mask changed, 11: pending SIGPIPE changed";
  }
}
#endif

}  // namespace
