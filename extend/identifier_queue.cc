// The identifier thread: one queue of calls for the whole process, run in order.
#include "identifier_queue.h"

#include <algorithm>
#include <utility>

#include "thread_name.h"

std::string runQueuedCall(const IdentifierCall& call) noexcept {
  return runIdentifierCall(call.method, call.hasSalt ? &call.salt : nullptr);
}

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
  const std::lock_guard<std::mutex> hold(lifecycle_);
  stopThread();
}

IdentifierQueue& IdentifierQueue::process() {
  // Made at the first call, so destroyed (at unload or exit) before anything the calls use.
  static IdentifierQueue queue;
  return queue;
}

bool IdentifierQueue::enter() {
  const std::lock_guard<std::mutex> hold(lifecycle_);
  if (!startThread()) return false;
  stoppedBeforeExit_ = false;
  ++users_;
  return true;
}

bool IdentifierQueue::startThread() {
  if (thread_.joinable()) return true;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = false;
  }
  try {
    thread_ = std::thread(&IdentifierQueue::run, this);
  } catch (...) {
    return false;
  }
  return true;
}

void IdentifierQueue::leave() {
  const std::lock_guard<std::mutex> hold(lifecycle_);
  if (users_ > 0 && --users_ > 0) return;
  // No environment is left to take a result: the code the thread runs may be unloaded next.
  stopThread();
}

void IdentifierQueue::stopThread() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    calls_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void IdentifierQueue::stopBeforeExit() {
  const std::lock_guard<std::mutex> hold(lifecycle_);
  if (!thread_.joinable()) return;
  stopThread();
  stoppedBeforeExit_ = true;
}

void IdentifierQueue::restartAfterExitStop() {
  const std::lock_guard<std::mutex> hold(lifecycle_);
  // When it cannot start, the next push tries again; the calls wait until then.
  if (users_ > 0 && startThread()) stoppedBeforeExit_ = false;
}

void IdentifierQueue::push(std::shared_ptr<CallInbox> inbox, std::uint64_t id, std::uint64_t group,
                           IdentifierCall call) {
  if (stoppedBeforeExit_) restartAfterExitStop();
  {
    const std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(QueuedCall{std::move(inbox), id, group, std::move(call)});
  }
  wake_.notify_one();
}

template <typename Matches>
void IdentifierQueue::drop(Matches matches) {
  const std::lock_guard<std::mutex> hold(lock_);
  calls_.erase(std::remove_if(calls_.begin(), calls_.end(), matches), calls_.end());
}

void IdentifierQueue::cancel(const CallInbox* inbox, std::uint64_t group) {
  drop([&](const QueuedCall& queued) {
    return queued.inbox.get() == inbox && queued.group == group;
  });
}

void IdentifierQueue::cancelAll(const CallInbox* inbox) {
  drop([&](const QueuedCall& queued) { return queued.inbox.get() == inbox; });
}

void IdentifierQueue::run() {
  nameCurrentThread("quon-identify");
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !calls_.empty(); });
    if (stopping_) return;
    QueuedCall next = std::move(calls_.front());
    calls_.pop_front();
    hold.unlock();
    try {
      next.inbox->post(CallResult{next.id, runner_(next.call)});
    } catch (...) {
      // No memory for the result: its promise stays pending, the thread runs on.
    }
    next.inbox.reset();  // an inbox may be the last thing its environment left behind
    hold.lock();
  }
}
