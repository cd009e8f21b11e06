// The identifier thread: one queue of calls for the whole process, run in order.
//
// No lock is ever held across a join or a wait for a running call: an ending waits on
// threadChanged_, which lets go of lock_, so that enter, push and drop of every other environment
// go through at once. A thread that has ended is joined by whoever takes its object out of thread_.
#include "identifier_queue.h"

#include <algorithm>
#include <utility>

#include "thread_name.h"

void CallInbox::post(CallResult result) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (!open_) return;
  results_.push_back(std::move(result));
  // Under the lock, so that close() cannot return while a wake-up is on its way.
  wake_(target_);
}

std::vector<CallResult> CallInbox::take() {
  std::vector<CallResult> taken;
  const std::lock_guard<std::mutex> hold(lock_);
  taken.swap(results_);
  return taken;
}

void CallInbox::close() {
  const std::lock_guard<std::mutex> hold(lock_);
  open_ = false;
  results_.clear();
}

IdentifierQueue::~IdentifierQueue() {
  std::thread last;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
    askToEnd();
    // Joined whether it still runs or not: a thread that Windows ended at exit never clears
    // running_, and its join returns at once.
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

IdentifierQueue& IdentifierQueue::process() {
  // Made at the first call, so destroyed (at unload or exit) before anything the calls use.
  static IdentifierQueue queue;
  return queue;
}

void IdentifierQueue::enter() {
  const std::lock_guard<std::mutex> hold(lock_);
  ++users_;
  // A thread that the last user out is ending stays for this one; that user stops waiting.
  endWanted_ = false;
  threadChanged_.notify_all();
}

void IdentifierQueue::leave() {
  std::thread ended;
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (users_ > 0 && --users_ > 0) return;
    // No environment is left to take a result: the code the thread runs may be unloaded next.
    askToEnd();
    threadChanged_.wait(hold, [this] { return !running_ || users_ > 0; });
    // A user that entered meanwhile holds the library: the thread is its now.
    if (users_ > 0) return;
    ended = takeEnded();
  }
  if (ended.joinable()) ended.join();
}

void IdentifierQueue::stopBeforeExit() {
  std::deque<QueuedCall> dropped;
  std::thread ended;
  {
    std::unique_lock<std::mutex> hold(lock_);
    dropped.swap(calls_);
    const std::uint64_t runningDone = askToEnd();
    // Until the thread ends, or has finished the running call and has others to run that were
    // pushed (by a worker) or that it stays for (a user entered) since: those are not waited for.
    threadChanged_.wait(hold, [&] {
      return !running_ || (finished_ >= runningDone && (busy_ || !calls_.empty() || !endWanted_));
    });
    ended = takeEnded();
  }
  // Every promise settles, should the process live on (the event emitted by hand).
  for (QueuedCall& call : dropped) {
    try {
      call.inbox->post(CallResult{call.id, false, {}});
    } catch (...) {
      // No memory for the notice: that promise stays pending.
    }
  }
  if (ended.joinable()) ended.join();
}

std::uint64_t IdentifierQueue::askToEnd() {
  endWanted_ = true;
  callsChanged_.notify_all();
  return finished_ + (busy_ ? 1 : 0);
}

std::thread IdentifierQueue::takeEnded() {
  if (running_) return {};
  return std::move(thread_);
}

bool IdentifierQueue::push(std::shared_ptr<CallInbox> inbox, std::uint64_t id, ThreadCall call) {
  std::thread ended;
  bool queued = true;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!running_) {
      // A thread that ended before this call has left run(): joining it waits for no call.
      ended = std::move(thread_);
      try {
        thread_ = std::thread(&IdentifierQueue::run, this);
        running_ = true;
      } catch (...) {
        queued = false;
      }
    }
    if (queued) calls_.push_back(QueuedCall{std::move(inbox), id, std::move(call)});
  }
  if (queued) callsChanged_.notify_one();
  if (ended.joinable()) ended.join();
  return queued;
}

void IdentifierQueue::drop(const CallInbox* inbox, const std::vector<std::uint64_t>& ids) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Both in ascending order of id for this inbox: one pass.
  auto next = ids.begin();
  calls_.erase(std::remove_if(calls_.begin(), calls_.end(),
                              [&](const QueuedCall& queued) {
                                if (queued.inbox.get() != inbox) return false;
                                while (next != ids.end() && *next < queued.id) ++next;
                                return next != ids.end() && *next == queued.id;
                              }),
               calls_.end());
}

void IdentifierQueue::dropAll(const CallInbox* inbox) {
  const std::lock_guard<std::mutex> hold(lock_);
  calls_.erase(
      std::remove_if(calls_.begin(), calls_.end(),
                     [&](const QueuedCall& queued) { return queued.inbox.get() == inbox; }),
      calls_.end());
}

void IdentifierQueue::run() {
  nameCurrentThread("quon-identify");
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    callsChanged_.wait(hold, [this] { return endWanted_ || !calls_.empty(); });
    if (calls_.empty()) {
      // Cleared in the same hold as the last finished_, so that a waiter sees both at once.
      running_ = false;
      threadChanged_.notify_all();
      return;
    }
    QueuedCall next = std::move(calls_.front());
    calls_.pop_front();
    busy_ = true;
    hold.unlock();
    try {
      next.inbox->post(CallResult{next.id, true, next.call.run(next.call)});
    } catch (...) {
      // No memory for the result: its promise stays pending, the thread runs on.
    }
    next.inbox.reset();  // an inbox may be the last thing its environment left behind
    hold.lock();
    busy_ = false;
    ++finished_;
    threadChanged_.notify_all();
  }
}
