// The identifier thread with scripted calls in place of the identifier steps: calls of several
// inboxes run one at a time in the order they were pushed, a drop removes only the queued calls
// it names, a closed inbox is never woken, the thread ends when the last user leaves (or the queue
// is destroyed, or the process is about to exit) after the call it runs, and starts again for the
// next call. No ending makes another thread wait for a running call: a user that enters, pushes
// or drops meanwhile goes through at once, and the calls an exit stop drops are posted as unrun.
#include "identifier_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// What the scripted calls saw, and gates: a call whose salt starts with "hold" waits until its
// salt is released.
struct Script {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> ran;
  std::thread::id thread;
  std::set<std::string> holding;
  std::set<std::string> released;
};
Script* script = nullptr;

std::string scriptedRun(const ThreadCall& call) noexcept {
  std::unique_lock<std::mutex> hold(script->lock);
  script->ran.push_back(call.salt);
  script->thread = std::this_thread::get_id();
  if (call.salt.rfind("hold", 0) == 0) {
    script->holding.insert(call.salt);
    script->changed.notify_all();
    script->changed.wait(hold, [&] { return script->released.count(call.salt) > 0; });
  }
  return "id:" + call.salt;
}

struct Wakes {
  std::mutex lock;
  int count = 0;
};

void countWake(void* target) {
  auto* wakes = static_cast<Wakes*>(target);
  const std::lock_guard<std::mutex> hold(wakes->lock);
  ++wakes->count;
}

class IdentifierQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { script = &state; }
  void TearDown() override { script = nullptr; }

  static ThreadCall call(std::string salt) {
    ThreadCall scripted;
    scripted.run = scriptedRun;
    scripted.hasSalt = true;
    scripted.salt = std::move(salt);
    return scripted;
  }

  // Waits until `inbox` holds `count` results and returns them as "id=text" ("id unrun" for a
  // call dropped unrun).
  static std::vector<std::string> collect(CallInbox& inbox, std::size_t count) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (const CallResult& result : inbox.take()) {
        seen.push_back(std::to_string(result.id) + (result.ran ? "=" + result.text : " unrun"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seen;
  }

  void waitHolding(const std::string& salt = "hold") {
    std::unique_lock<std::mutex> hold(state.lock);
    state.changed.wait(hold, [&] { return state.holding.count(salt) > 0; });
  }

  bool released(const std::string& salt = "hold") {
    const std::lock_guard<std::mutex> hold(state.lock);
    return state.released.count(salt) > 0;
  }

  void release(const std::string& salt = "hold") {
    const std::lock_guard<std::mutex> hold(state.lock);
    state.released.insert(salt);
    state.changed.notify_all();
  }

  // Starts the held call (id 1) and queues `queued` calls (ids 2 on) behind it.
  void holdAndQueue(IdentifierQueue& queue, const std::shared_ptr<CallInbox>& inbox, int queued) {
    ASSERT_TRUE(queue.push(inbox, 1, call("hold")));
    waitHolding();
    for (int i = 0; i < queued; ++i) ASSERT_TRUE(queue.push(inbox, 2 + i, call("queued")));
  }

  // Releases the held call a moment from now (unless released before), while this thread waits
  // for the queue to stop. A queue that makes some other thread wait for the held call then
  // sees it released first.
  std::thread releaseSoon(int milliseconds = 50, std::string salt = "hold") {
    return std::thread([this, milliseconds, salt] {
      {
        std::unique_lock<std::mutex> hold(state.lock);
        state.changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                               [&] { return state.released.count(salt) > 0; });
      }
      release(salt);
    });
  }

  Script state;
};

TEST_F(IdentifierQueueTest, RunsTheCallsOfEveryInboxInPushOrderOnOneThreadOfItsOwn) {
  IdentifierQueue queue;
  Wakes wakesA, wakesB;
  auto a = std::make_shared<CallInbox>(countWake, &wakesA);
  auto b = std::make_shared<CallInbox>(countWake, &wakesB);
  queue.enter();
  ASSERT_TRUE(queue.push(a, 1, call("a1")));
  ASSERT_TRUE(queue.push(b, 1, call("b1")));
  ASSERT_TRUE(queue.push(a, 2, call("a2")));
  EXPECT_EQ(collect(*a, 2), (std::vector<std::string>{"1=id:a1", "2=id:a2"}));
  EXPECT_EQ(collect(*b, 1), (std::vector<std::string>{"1=id:b1"}));
  EXPECT_EQ(state.ran, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_NE(state.thread, std::this_thread::get_id());
  EXPECT_GE(wakesA.count, 1);
  queue.leave();
}

TEST_F(IdentifierQueueTest, DropRemovesOnlyTheQueuedCallsItNamesOfItsInbox) {
  IdentifierQueue queue;
  Wakes wakesA, wakesB;
  auto a = std::make_shared<CallInbox>(countWake, &wakesA);
  auto b = std::make_shared<CallInbox>(countWake, &wakesB);
  queue.enter();
  ASSERT_TRUE(queue.push(a, 1, call("hold")));  // running when the drop comes: it runs on
  waitHolding();
  for (const auto& [inbox, id, salt] :
       std::vector<std::tuple<std::shared_ptr<CallInbox>, int, std::string>>{
           {a, 2, "a2"}, {b, 2, "b2"}, {a, 3, "a3"}, {a, 4, "a4"}, {b, 3, "b3"}, {a, 6, "a6"}}) {
    ASSERT_TRUE(queue.push(inbox, id, call(salt)));
  }
  // The running call, queued ones, one never pushed (5), and the same ids of another inbox.
  queue.drop(a.get(), {1, 2, 4, 5, 6});
  release();
  EXPECT_EQ(collect(*a, 2), (std::vector<std::string>{"1=id:hold", "3=id:a3"}));
  EXPECT_EQ(collect(*b, 2), (std::vector<std::string>{"2=id:b2", "3=id:b3"}));
  queue.dropAll(b.get());  // nothing queued: nothing changes
  EXPECT_EQ(state.ran, (std::vector<std::string>{"hold", "b2", "a3", "b3"}));
  queue.leave();
}

TEST_F(IdentifierQueueTest, AClosedInboxGetsNoResultAndNoWake) {
  IdentifierQueue queue;
  Wakes wakes;
  auto inbox = std::make_shared<CallInbox>(countWake, &wakes);
  queue.enter();
  holdAndQueue(queue, inbox, 1);
  inbox->close();
  queue.dropAll(inbox.get());
  release();
  queue.leave();  // the last user: returns once the running call is done
  EXPECT_EQ(state.ran, (std::vector<std::string>{"hold"}));
  EXPECT_TRUE(inbox->take().empty());
  EXPECT_EQ(wakes.count, 0);
}

TEST_F(IdentifierQueueTest, TheLastUserEndsTheThreadAndTheNextCallStartsANewOne) {
  IdentifierQueue queue;
  Wakes wakes;
  auto inbox = std::make_shared<CallInbox>(countWake, &wakes);
  queue.enter();
  queue.enter();
  ASSERT_TRUE(queue.push(inbox, 1, call("first")));
  ASSERT_EQ(collect(*inbox, 1).size(), 1u);
  const std::thread::id first = state.thread;
  queue.leave();  // one user left: the thread runs on
  ASSERT_TRUE(queue.push(inbox, 2, call("second")));
  ASSERT_EQ(collect(*inbox, 1).size(), 1u);
  EXPECT_EQ(state.thread, first);
  queue.leave();  // joins: the thread is gone
  queue.enter();
  ASSERT_TRUE(queue.push(inbox, 3, call("third")));
  EXPECT_EQ(collect(*inbox, 1), (std::vector<std::string>{"3=id:third"}));
  queue.leave();
}

// The last user leaves on a thread of its own while a call is held; meanwhile another user
// enters, pushes and drops. Each step must return before the held call is released.
TEST_F(IdentifierQueueTest, AnEndingMakesNoOtherThreadWaitForTheRunningCall) {
  IdentifierQueue queue;
  Wakes wakes;
  auto leaving = std::make_shared<CallInbox>(countWake, &wakes);
  auto staying = std::make_shared<CallInbox>(countWake, &wakes);
  queue.enter();
  holdAndQueue(queue, leaving, 0);
  std::thread releaser = releaseSoon(2000);
  std::thread leaver([&] {
    leaving->close();
    queue.dropAll(leaving.get());
    queue.leave();
  });
  // Time for the leaver to reach its wait for the thread (a leaver that is late makes this test
  // pass without showing anything, never fail).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue.enter();
  EXPECT_FALSE(released()) << "enter waited for the running call";
  ASSERT_TRUE(queue.push(staying, 1, call("after")));
  queue.drop(staying.get(), {7});
  EXPECT_FALSE(released()) << "push or drop waited for the running call";
  // The user that entered keeps the thread: the leaver returns without ending it.
  leaver.join();
  release();
  releaser.join();
  EXPECT_EQ(collect(*staying, 1), (std::vector<std::string>{"1=id:after"}));
  EXPECT_EQ(state.ran, (std::vector<std::string>{"hold", "after"}));
  queue.leave();
}

TEST_F(IdentifierQueueTest, DestroyingTheQueueWaitsForTheRunningCallAndDropsTheQueuedOnes) {
  Wakes wakes;
  auto inbox = std::make_shared<CallInbox>(countWake, &wakes);
  std::thread releaser;
  {
    IdentifierQueue queue;
    queue.enter();  // never left, as at process exit
    holdAndQueue(queue, inbox, 5);
    releaser = releaseSoon();
  }
  releaser.join();
  EXPECT_EQ(state.ran, (std::vector<std::string>{"hold"}));
  EXPECT_EQ(collect(*inbox, 1), (std::vector<std::string>{"1=id:hold"}));
}

TEST_F(IdentifierQueueTest, StopBeforeExitWaitsForTheRunningCallPostsTheQueuedAsUnrunAndRunsOn) {
  IdentifierQueue queue;
  Wakes wakes;
  auto inbox = std::make_shared<CallInbox>(countWake, &wakes);
  auto other = std::make_shared<CallInbox>(countWake, &wakes);
  queue.enter();
  holdAndQueue(queue, inbox, 3);
  ASSERT_TRUE(queue.push(other, 1, call("other")));
  std::thread releaser = releaseSoon();
  queue.stopBeforeExit();  // returns once the running call is done
  EXPECT_TRUE(released());
  releaser.join();
  EXPECT_EQ(state.ran, (std::vector<std::string>{"hold"}));
  // Every call is accounted for: a process that lives on (the exit event emitted by hand) settles
  // each promise, and the next call runs on a new thread.
  EXPECT_EQ(collect(*inbox, 4),
            (std::vector<std::string>{"1=id:hold", "2 unrun", "3 unrun", "4 unrun"}));
  EXPECT_EQ(collect(*other, 1), (std::vector<std::string>{"1 unrun"}));
  ASSERT_TRUE(queue.push(inbox, 7, call("after")));
  EXPECT_EQ(collect(*inbox, 1), (std::vector<std::string>{"7=id:after"}));
  queue.leave();
}

// A worker that goes on calling while the main thread stops at its exit event: the stop waits
// for the call that ran when it came, not for the one pushed meanwhile, which is not dropped.
TEST_F(IdentifierQueueTest, StopBeforeExitWaitsForNoCallPushedWhileItWaits) {
  IdentifierQueue queue;
  Wakes wakes;
  auto inbox = std::make_shared<CallInbox>(countWake, &wakes);
  queue.enter();
  ASSERT_TRUE(queue.push(inbox, 1, call("hold-first")));
  waitHolding("hold-first");
  bool laterReleasedAtReturn = true;
  std::thread stopper([&] {
    queue.stopBeforeExit();
    laterReleasedAtReturn = released("hold-later");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stop waits meanwhile
  ASSERT_TRUE(queue.push(inbox, 2, call("hold-later")));
  EXPECT_FALSE(released("hold-first")) << "the push waited for the running call";
  std::thread releaser = releaseSoon(2000, "hold-later");
  release("hold-first");
  stopper.join();
  EXPECT_FALSE(laterReleasedAtReturn) << "the stop waited for a call pushed after it came";
  release("hold-later");
  releaser.join();
  EXPECT_EQ(collect(*inbox, 2), (std::vector<std::string>{"1=id:hold-first", "2=id:hold-later"}));
  queue.leave();
}

}  // namespace
