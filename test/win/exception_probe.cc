// A DLL built exactly as the Windows add-on is (scripts/build_win32_msvc.js --exception-probe):
// the same compiler options, the module's own static runtime and the same import libraries, so
// that C++ exceptions take the path the add-on's take. It throws and catches what the add-on and
// its STL can throw (bad_alloc from new and from a container, the STL's throwers, system_error
// from the thread layer, an unwind through frames with destructors, a rethrow, a throw through
// a function pointer and on a std::thread) and drives the thread layer under contention.
// exception_probe(out, size, groups) runs the groups of cases whose bits are set (bit 0 the
// allocation failures ... bit 6 the memory primitives), writes one line per case, "ok   name" or
// "FAIL name", and returns the number of failures.
#include <windows.h>

#include <delayimp.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// The probe delay-loads nothing; the runtime's delay-load helper still names the hook.
extern "C" const PfnDliHook __pfnDliNotifyHook2 = nullptr;

namespace {

struct Report {
  char* out;
  size_t size;
  size_t used = 0;
  int failures = 0;

  void line(const char* name, bool ok) {
    if (!ok) ++failures;
    append(ok ? "ok   " : "FAIL ");
    append(name);
    append("\n");
  }
  void append(const char* text) {
    for (; *text && used + 1 < size; ++text) out[used++] = *text;
    out[used] = '\0';
  }
};

int destroyed = 0;
struct Counted {
  ~Counted() { ++destroyed; }
};
struct Base {
  virtual ~Base() = default;
  int tag = 7;
};
struct Derived : Base {
  std::string payload{"a payload longer than the small-string buffer"};
};

__declspec(noinline) void level3() {
  Counted counted;
  throw Derived();
}
__declspec(noinline) void level2() {
  Counted counted;
  std::string text(100, 'x');
  level3();
}
__declspec(noinline) void level1() {
  Counted counted;
  std::vector<int> values(10);
  level2();
}
__declspec(noinline) void callThrough(void (*function)()) {
  Counted counted;
  void (*volatile indirect)() = function;  // an indirect call, as Control Flow Guard checks it
  indirect();
}
void throwRuntimeError() {
  throw std::runtime_error("through a function pointer");
}

// A size no allocator can give, hidden from the compiler.
size_t impossibleSize() {
  volatile size_t size = static_cast<size_t>(-1) / 2;
  return size;
}

char* volatile kept;

void allocationFailures(Report& report) {
  bool caught = false;
  try {
    kept = new char[impossibleSize()];
  } catch (const std::bad_alloc& error) {
    caught = std::strcmp(error.what(), "bad allocation") == 0;
  }
  report.line("new: std::bad_alloc caught by reference", caught);
  caught = false;
  try {
    std::vector<char> values(impossibleSize());
  } catch (...) {
    caught = true;
  }
  report.line("vector: allocation failure caught by catch (...)", caught);
}

void stlThrowers(Report& report) {
  bool caught = false;
  try {
    std::string text;
    text.resize(text.max_size() + 1);
  } catch (const std::length_error& error) {
    caught = std::strcmp(error.what(), "string too long") == 0;
  }
  report.line("string: std::length_error", caught);
  caught = false;
  try {
    const std::string text("abc");
    (void)text.at(10);
  } catch (const std::exception& error) {
    caught = std::strcmp(error.what(), "invalid string position") == 0;
  }
  report.line("string::at: std::out_of_range caught as std::exception", caught);
  caught = false;
  try {
    std::thread worker([] {});
    worker.join();
    worker.join();
  } catch (const std::system_error& error) {
    caught = error.code() == std::errc::invalid_argument && std::strlen(error.what()) > 0;
  }
  report.line("thread::join twice: std::system_error(invalid_argument)", caught);
  caught = false;
  try {
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);
    lock.lock();
  } catch (const std::system_error& error) {
    caught = error.code() == std::errc::resource_deadlock_would_occur;
  }
  report.line("unique_lock::lock twice: std::system_error(resource_deadlock_would_occur)", caught);
}

void unwinding(Report& report) {
  destroyed = 0;
  bool caught = false;
  try {
    level1();
  } catch (const Base& error) {
    caught = error.tag == 7;
  }
  report.line("three frames unwound with their destructors, caught by base class",
              caught && destroyed == 3);
}

void rethrowing(Report& report) {
  int stage = 0;
  try {
    try {
      throw std::out_of_range("inner");
    } catch (const std::out_of_range&) {
      stage = 1;
      throw;
    }
  } catch (const std::logic_error& error) {
    stage = stage == 1 && std::strcmp(error.what(), "inner") == 0 ? 2 : -1;
  }
  report.line("throw; rethrows the same object", stage == 2);
}

void indirectCall(Report& report) {
  destroyed = 0;
  bool caught = false;
  try {
    callThrough(throwRuntimeError);
  } catch (const std::runtime_error& error) {
    caught = std::strcmp(error.what(), "through a function pointer") == 0;
  }
  report.line("thrown through a function pointer", caught && destroyed == 1);
}

void threads(Report& report) {
  bool caught = false;
  std::thread worker([&] {
    try {
      level1();
    } catch (const Derived& error) {
      caught = error.payload.size() > 40;
    }
  });
  worker.join();
  report.line("thrown and caught on a std::thread", caught);

  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;
  constexpr int kRounds = 20000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return turn % 2 == 1; });
      ++turn;
      changed.notify_one();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return turn % 2 == 0; });
    ++turn;
    changed.notify_one();
  }
  other.join();
  report.line("mutex and condition_variable: 2 x 20000 turns in order", turn == 2 * kRounds);

  std::recursive_mutex recursive;
  bool again = false;
  {
    const std::lock_guard<std::recursive_mutex> outer(recursive);
    const std::lock_guard<std::recursive_mutex> inner(recursive);
    again = recursive.try_lock();
    if (again) recursive.unlock();
  }
  report.line("recursive_mutex: locked three times by its holder", again);

  std::mutex plain;
  plain.lock();
  bool busy = false;
  std::thread probe([&] { busy = !plain.try_lock(); });
  probe.join();
  plain.unlock();
  report.line("mutex::try_lock from another thread while held", busy);
}

void memoryPrimitives(Report& report) {
  char bytes[64];
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<char>(i);
  char* volatile at = bytes;  // keeps the compiler from folding the calls
  std::memmove(at + 1, at, 40);
  bool ok = bytes[0] == 0 && bytes[1] == 0 && bytes[40] == 39 && bytes[41] == 41;
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<char>(i);
  std::memmove(at, at + 3, 40);
  ok = ok && bytes[0] == 3 && bytes[39] == 42 && bytes[40] == 40;
  std::memset(at, 0x5A, 17);
  ok = ok && bytes[16] == 0x5A && bytes[17] == 20;
  char copy[64];
  std::memcpy(copy, at, 64);
  ok = ok && std::memcmp(bytes, copy, 64) == 0;
  copy[40] = 0x7F;
  ok = ok && std::memcmp(at, copy, 64) < 0 && std::memcmp(copy, at, 64) > 0;
  ok = ok && std::memchr(at, 63, 64) == bytes + 63 && std::memchr(at, 0x7F, 64) == nullptr;
  report.line("memmove in both overlaps, memset, memcpy, memcmp, memchr", ok);
}

}  // namespace

extern "C" __declspec(dllexport) int __cdecl exception_probe(char* out, int size, unsigned groups) {
  if (!out || size <= 0) return -1;
  out[0] = '\0';
  Report report{out, static_cast<size_t>(size)};
  void (*const all[])(Report&) = {allocationFailures, stlThrowers, unwinding,       rethrowing,
                                  indirectCall,       threads,     memoryPrimitives};
  for (unsigned i = 0; i < sizeof all / sizeof all[0]; ++i) {
    if (groups & (1u << i)) all[i](report);
  }
  return report.failures;
}
