// The one native thread on which the promise form of the identifier methods runs its calls.
//
// Calls from every environment of the process (the main thread, workers) wait here in the order
// they were made and run one at a time, so that the lines of one call never interleave with
// another's. The thread is the module's own, never a pool thread, so that a call finds it in no
// COM apartment but the one the inventory query makes. What a call does is not the queue's
// business: each carries the function that runs it. A result goes to the calling environment's
// inbox, which wakes that environment's loop; the queue never touches a host.
//
// The thread starts at the first call and ends once no environment uses it (before the host may
// unload the library), or at the main thread's exit event. Only the thread that asks for the end
// waits for the running call, and it holds no lock while it waits: another environment may enter,
// call or leave meanwhile, and the thread then runs on for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One call for the thread. `run(call)` gives its result and never throws; the queue reads nothing
// else of it: `method` and `salt` are for `run`.
struct ThreadCall {
  std::string (*run)(const ThreadCall& call) noexcept = nullptr;
  int method = 0;
  bool hasSalt = false;  // the call had a salt argument: its line is written, even when empty
  std::string salt;
};

struct CallResult {
  std::uint64_t id = 0;
  bool ran = true;  // false: dropped unrun by a stop before exit
  std::string text;
};

// Where one environment's results wait for it. `wake(target)` tells the environment's loop that
// there are some; it must not block. Any thread may post; the environment's thread takes.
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
  // Set at construction, read under the lock.
  const Wake wake_;
  void* const target_;

  // Guarded by lock_ (posting threads, the environment's thread).
  std::mutex lock_;
  bool open_ = true;
  std::vector<CallResult> results_;
};

// Calls and the thread that runs them, in order.
class IdentifierQueue {
 public:
  IdentifierQueue() = default;
  // Drops the queued calls and waits for the running one.
  ~IdentifierQueue();
  IdentifierQueue(const IdentifierQueue&) = delete;
  IdentifierQueue& operator=(const IdentifierQueue&) = delete;

  // The process's queue.
  static IdentifierQueue& process();

  // An environment starts using the queue.
  void enter();
  // An environment that entered stops using it, its calls dropped already. The last one out ends
  // the thread and waits for its running call, unless another environment enters meanwhile.
  void leave();

  // The process is about to exit: drops every queued call, posting it as not run, and ends the
  // thread after the call it runs, waiting for that call (Windows ends every other thread before
  // a library's static destructors run, which would cut it short). A later push runs as ever.
  void stopBeforeExit();

  // Queues `call` for an environment that entered; its result goes to `inbox` under `id`, ids of
  // one inbox ascending. False (nothing queued) when no thread can be started for it.
  bool push(std::shared_ptr<CallInbox> inbox, std::uint64_t id, ThreadCall call);
  // Drops the queued calls of `inbox` whose ids are in `ids` (ascending): none of them starts
  // later, and none is posted. A running one runs on.
  void drop(const CallInbox* inbox, const std::vector<std::uint64_t>& ids);
  // Drops every queued call of `inbox`.
  void dropAll(const CallInbox* inbox);

 private:
  struct QueuedCall {
    std::shared_ptr<CallInbox> inbox;
    std::uint64_t id;
    ThreadCall call;
  };

  void run();
  // With lock_ held: asks the thread to end once nothing is queued, and returns the number of
  // calls it will have finished when the one it runs now is done.
  std::uint64_t askToEnd();
  // With lock_ held: the thread object of an ended thread, for the caller to join after it lets
  // go of the lock (empty while the thread runs or when another caller took it).
  std::thread takeEnded();

  // Everything below is guarded by lock_. "Callers" are the environments' threads (and the
  // thread that destroys the queue); "the thread" is the identifier thread.
  std::mutex lock_;
  std::condition_variable callsChanged_;  // the thread waits on it for calls or an end
  // Callers wait on it: a call finished, the thread ended, a user entered.
  std::condition_variable threadChanged_;
  std::deque<QueuedCall> calls_;  // callers add and drop, the thread takes the front
  int users_ = 0;                 // callers only (enter, leave)
  // A thread is in run(): set by the caller that starts it (push), cleared by the thread as its
  // last step, in the same hold as its last finished_.
  bool running_ = false;
  // The thread ends as soon as nothing is queued: set by leave, stopBeforeExit and the
  // destructor, cleared by enter; the thread reads it.
  bool endWanted_ = false;
  std::uint64_t finished_ = 0;  // calls finished, ever: the thread writes, stopBeforeExit reads
  bool busy_ = false;           // a call runs now: the thread writes, stopBeforeExit reads
  // The running thread, or one that ended and that nobody has joined yet: push puts it here;
  // whoever takes it out (push, leave, stopBeforeExit, the destructor) joins it, outside the
  // lock, before its environment may let the library go.
  std::thread thread_;
};
