// The identifier thread with a scripted runner in place of the identifier steps: calls of several
// inboxes run one at a time in the order they were pushed, a cancel drops only the queued calls
// of its inbox and group, a closed inbox is never woken, and the thread stops when the last user
// leaves (or the queue is destroyed, or the process is about to exit) after the call it runs, and
// starts again for the next user (or call).
#include "identifier_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the scripted runner saw, and a gate that holds the call whose salt is "hold" until opened.
struct Script {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> ran;
  std::thread::id thread;
  bool holding = false;
  bool open = false;
};
Script* script = nullptr;

std::string scriptedRunner(const IdentifierCall& call) {
  std::unique_lock<std::mutex> hold(script->lock);
  script->ran.push_back(call.salt);
  script->thread = std::this_thread::get_id();
  if (call.salt == "hold") {
    script->holding = true;
    script->changed.notify_all();
    script->changed.wait(hold, [] { return script->open; });
  }
  return "id:" + call.salt;
}

struct Wakes {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
};

void countWake(void* target) {
  auto* wakes = static_cast<Wakes*>(target);
  const std::lock_guard<std::mutex> hold(wakes->lock);
  ++wakes->count;
  wakes->changed.notify_all();
}

class IdentifierQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { script = &state; }
  void TearDown() override { script = nullptr; }

  static IdentifierCall call(std::string salt) {
    return IdentifierCall{IdentifierMethod::adapterAddress, true, std::move(salt)};
  }

  // Waits until `inbox` holds `count` results and returns them as "id=identifier".
  static std::vector<std::string> collect(CallInbox& inbox, std::size_t count) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (const CallResult& result : inbox.take()) {
        seen.push_back(std::to_string(result.id) + "=" + result.identifier);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seen;
  }

  void waitHolding() {
    std::unique_lock<std::mutex> hold(state.lock);
    state.changed.wait(hold, [this] { return state.holding; });
  }

  void release() {
    const std::lock_guard<std::mutex> hold(state.lock);
    state.open = true;
    state.changed.notify_all();
  }

  // Starts the held call (id 1) and queues `queued` calls (ids 2 on) behind it.
  void holdAndQueue(IdentifierQueue& queue, const std::shared_ptr<CallInbox>& inbox, int queued) {
    queue.push(inbox, 1, 0, call("hold"));
    waitHolding();
    for (int i = 0; i < queued; ++i) queue.push(inbox, 2 + i, 0, call("queued"));
  }

  // Releases the held call a moment from now, while this thread waits for the queue to stop.
  std::thread releaseSoon() {
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release();
    });
  }

  Script state;
};

TEST_F(IdentifierQueueTest, RunsTheCallsOfEveryInboxInPushOrderOnOneThreadOfItsOwn) {
  IdentifierQueue queue(scriptedRunner);
  Wakes wakesA, wakesB;
  auto a = std::make_shared<CallInbox>(countWake, &wakesA);
  auto b = std::make_shared<CallInbox>(countWake, &wakesB);
  ASSERT_TRUE(queue.enter());
  queue.push(a, 1, 0, call("a1"));
  queue.push(b, 1, 0, call("b1"));
  queue.push(a, 2, 0, call("a2"));
  EXPECT_EQ(collect(*a, 2), (std::vector<std::string>{"1=id:a1", "2=id:a2"}));
  EXPECT_EQ(collect(*b, 1), (std::vector<std::string>{"1=id:b1"}));
  EXPECT_EQ(state.ran, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_NE(state.thread, std::this_thread::get_id());
  EXPECT_GE(wakesA.count, 1);
  queue.leave();
}

TEST_F(IdentifierQueueTest, CancelDropsOnlyTheQueuedCallsOfItsInboxAndGroup) {
  IdentifierQueue queue(scriptedRunner);
  Wakes wakesA, wakesB;
  auto a = std::make_shared<CallInbox>(countWake, &wakesA);
  auto b = std::make_shared<CallInbox>(countWake, &wakesB);
  ASSERT_TRUE(queue.enter());
  queue.push(a, 1, 7, call("hold"));  // running when the cancel comes: it runs on
  waitHolding();
  queue.push(a, 2, 7, call("a-7"));
  queue.push(a, 3, 8, call("a-8"));
  queue.push(b, 1, 7, call("b-7"));
  queue.push(a, 4, 0, call("a-none"));
  queue.push(a, 5, 7, call("a-7-again"));
  queue.cancel(a.get(), 7);
  release();
  EXPECT_EQ(collect(*a, 3), (std::vector<std::string>{"1=id:hold", "3=id:a-8", "4=id:a-none"}));
  EXPECT_EQ(collect(*b, 1), (std::vector<std::string>{"1=id:b-7"}));
  queue.cancelAll(b.get());  // nothing queued: nothing changes
  EXPECT_EQ(state.ran, (std::vector<std::string>{"hold", "a-8", "b-7", "a-none"}));
  queue.leave();
}

TEST_F(IdentifierQueueTest, AClosedInboxGetsNoResultAndNoWake) {
  IdentifierQueue queue(scriptedRunner);
  Wakes wakes;
  auto inbox = std::make_shared<CallInbox>(countWake, &wakes);
  ASSERT_TRUE(queue.enter());
  holdAndQueue(queue, inbox, 1);
  inbox->close();
  queue.cancelAll(inbox.get());
  release();
  queue.leave();  // the last user: returns once the running call is done
  EXPECT_EQ(state.ran, (std::vector<std::string>{"hold"}));
  EXPECT_TRUE(inbox->take().empty());
  EXPECT_EQ(wakes.count, 0);
}

TEST_F(IdentifierQueueTest, TheLastUserStopsTheThreadAndTheNextStartsANewOne) {
  IdentifierQueue queue(scriptedRunner);
  Wakes wakes;
  auto inbox = std::make_shared<CallInbox>(countWake, &wakes);
  ASSERT_TRUE(queue.enter());
  ASSERT_TRUE(queue.enter());
  queue.push(inbox, 1, 0, call("first"));
  ASSERT_EQ(collect(*inbox, 1).size(), 1u);
  const std::thread::id first = state.thread;
  queue.leave();  // one user left: the thread runs on
  queue.push(inbox, 2, 0, call("second"));
  ASSERT_EQ(collect(*inbox, 1).size(), 1u);
  EXPECT_EQ(state.thread, first);
  queue.leave();  // joins: the thread is gone
  ASSERT_TRUE(queue.enter());
  queue.push(inbox, 3, 0, call("third"));
  EXPECT_EQ(collect(*inbox, 1), (std::vector<std::string>{"3=id:third"}));
  queue.leave();
}

TEST_F(IdentifierQueueTest, DestroyingTheQueueWaitsForTheRunningCallAndDropsTheQueuedOnes) {
  Wakes wakes;
  auto inbox = std::make_shared<CallInbox>(countWake, &wakes);
  std::thread releaser;
  {
    IdentifierQueue queue(scriptedRunner);
    ASSERT_TRUE(queue.enter());  // never left, as at process exit
    holdAndQueue(queue, inbox, 5);
    releaser = releaseSoon();
  }
  releaser.join();
  EXPECT_EQ(state.ran, (std::vector<std::string>{"hold"}));
  EXPECT_EQ(collect(*inbox, 1), (std::vector<std::string>{"1=id:hold"}));
}

TEST_F(IdentifierQueueTest, StopBeforeExitWaitsForTheRunningCallDropsTheQueuedAndAPushRestarts) {
  IdentifierQueue queue(scriptedRunner);
  Wakes wakes;
  auto inbox = std::make_shared<CallInbox>(countWake, &wakes);
  ASSERT_TRUE(queue.enter());
  holdAndQueue(queue, inbox, 5);
  std::thread releaser = releaseSoon();
  queue.stopBeforeExit();  // returns once the running call is done
  releaser.join();
  EXPECT_EQ(state.ran, (std::vector<std::string>{"hold"}));
  EXPECT_EQ(collect(*inbox, 1), (std::vector<std::string>{"1=id:hold"}));
  // A process that lives on (the exit event emitted by hand): the next call runs on a new thread.
  queue.push(inbox, 7, 0, call("after"));
  EXPECT_EQ(collect(*inbox, 1), (std::vector<std::string>{"7=id:after"}));
  queue.leave();
}

}  // namespace
