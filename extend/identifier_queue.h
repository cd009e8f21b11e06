// The one native thread on which the promise form of the identifier methods runs its calls.
//
// Calls from every environment of the process (the main thread, workers) wait here in the order
// they were made and run one at a time, so that the lines of one call never interleave with
// another's. The thread is the module's own, never a pool thread, so that a call finds it in no
// COM apartment but the one the inventory query makes. It starts with the first environment that
// enters and ends when the last one leaves, which an environment does in its cleanup, before the
// host may unload the library; at process exit at the latest. It never touches the host: a
// call's result goes to its environment's inbox, which wakes that environment's loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_identifiers.h"

struct IdentifierCall {
  IdentifierMethod method = IdentifierMethod::adapterAddress;
  bool hasSalt = false;  // the call had a salt argument: its line is written, even when empty
  std::string salt;
};

// Runs `call` as the synchronous method does (runIdentifierCall). Never throws.
std::string runQueuedCall(const IdentifierCall& call) noexcept;

struct CallResult {
  std::uint64_t id = 0;
  std::string identifier;
};

// Where one environment's results wait for it. `wake(target)` tells the environment's loop that
// there are some; it must not block.
class CallInbox {
 public:
  using Wake = void (*)(void* target);
  CallInbox(Wake wake, void* target) : wake_(wake), target_(target) {}
  CallInbox(const CallInbox&) = delete;
  CallInbox& operator=(const CallInbox&) = delete;

  // Adds a result and wakes the environment; does nothing once the inbox is closed.
  void post(CallResult result);
  // Returns the results posted since the last take, in the order they were posted.
  std::vector<CallResult> take();
  // Once this returns, nothing wakes the environment again.
  void close();

 private:
  std::mutex lock_;
  Wake wake_;
  void* target_;
  bool open_ = true;
  std::vector<CallResult> results_;
};

// Calls and the thread that runs them, in order.
class IdentifierQueue {
 public:
  using Runner = std::string (*)(const IdentifierCall& call);

  explicit IdentifierQueue(Runner runner = runQueuedCall) : runner_(runner) {}
  // Drops the queued calls and waits for the running one.
  ~IdentifierQueue();
  IdentifierQueue(const IdentifierQueue&) = delete;
  IdentifierQueue& operator=(const IdentifierQueue&) = delete;

  // The process's queue.
  static IdentifierQueue& process();

  // An environment starts using the queue; starts the thread when none runs. False (and not
  // entered) when the thread cannot be started.
  bool enter();
  // An environment that entered stops using it; the last one stops the thread and waits for the
  // call it runs.
  void leave();

  // The process is about to exit: stops the thread after the call it runs and drops the queued
  // calls, while the thread can still finish (Windows ends every other thread before a library's
  // static destructors run, which would cut the running call short). A later push starts the
  // thread again, should the process live on.
  void stopBeforeExit();

  // Queues `call` for an environment that entered; its result goes to `inbox` under `id`.
  // `group` names the calls that one cancel drops together (0: none).
  void push(std::shared_ptr<CallInbox> inbox, std::uint64_t id, std::uint64_t group,
            IdentifierCall call);
  // Drops the queued calls of `inbox` in `group`: none of them starts later. A running one runs on.
  void cancel(const CallInbox* inbox, std::uint64_t group);
  // Drops every queued call of `inbox`.
  void cancelAll(const CallInbox* inbox);

 private:
  struct QueuedCall {
    std::shared_ptr<CallInbox> inbox;
    std::uint64_t id;
    std::uint64_t group;
    IdentifierCall call;
  };

  void run();
  template <typename Matches>
  void drop(Matches matches);  // the queued calls that `matches`
  bool startThread();          // with lifecycle_ held; true when it runs
  void stopThread();           // with lifecycle_ held
  void restartAfterExitStop();

  const Runner runner_;
  std::mutex lifecycle_;  // enter, leave and the destructor, one at a time: starts and joins
  int users_ = 0;
  std::thread thread_;
  std::atomic<bool> stoppedBeforeExit_{false};

  std::mutex lock_;  // what follows
  std::condition_variable wake_;
  std::deque<QueuedCall> calls_;
  bool stopping_ = false;
};
