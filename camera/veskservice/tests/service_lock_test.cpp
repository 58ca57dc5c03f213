// The service lock serves waiters in the order they came, lets no try jump
// the line, and tells a stuck holding from holdings that come and go.
#include "service_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace android::vesk::binder {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// True once `count` threads wait in line; false when they do not within a
// generous bound (a waiter that came and went at once).
bool AwaitWaiters(ServiceLock& lock, size_t count) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (lock.WaiterCount() != count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A thread that joins the line behind the waiters already there, runs
// `take`, and when it got the lock runs `held` and releases it.
std::thread JoinLine(ServiceLock& lock, std::function<bool()> take, std::function<void()> held) {
  const size_t ahead = lock.WaiterCount();
  std::thread waiter([&lock, take = std::move(take), held = std::move(held)] {
    if (!take()) return;
    held();
    lock.unlock();
  });
  EXPECT_TRUE(AwaitWaiters(lock, ahead + 1)) << "the waiter did not stay in line";
  return waiter;
}

TEST(ServiceLock, WaitersTakeItInTheOrderTheyCameWhicheverWayTheyWait) {
  ServiceLock lock;
  const std::vector<std::function<bool()>> ways = {
      [&] { lock.lock(); return true; },
      [&] { return lock.try_lock_for(std::chrono::minutes(1)); },
      [&] { return lock.LockUnlessHeldPast(std::chrono::minutes(1)); },
  };
  std::vector<int> order;  // written under `lock`
  lock.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 9; ++i) {
    waiters.push_back(JoinLine(lock, ways[i % ways.size()], [&order, i] { order.push_back(i); }));
  }
  lock.unlock();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}), order);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// The release hands the lock to the first in line before it has even woken:
// a try right after the release finds it taken.
TEST(ServiceLock, ATryNeverJumpsTheLine) {
  ServiceLock lock;
  lock.lock();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread waiter = JoinLine(lock, [&] { lock.lock(); return true; }, [released] { released.wait(); });
  lock.unlock();
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_for(milliseconds(0)));
  EXPECT_EQ(0u, lock.WaiterCount());  // the timed try left again
  release.set_value();
  waiter.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(ServiceLock, AWaiterThatGivesUpLeavesTheLineAndTheNextOneProceeds) {
  struct Case {
    const char* name;
    std::function<bool(ServiceLock&)> give_up;  // waits briefly and gives up
  };
  const Case cases[] = {
      {"a timed wait", [](ServiceLock& lock) { return lock.try_lock_for(milliseconds(500)); }},
      {"a stuck holding", [](ServiceLock& lock) { return lock.LockUnlessHeldPast(milliseconds(500)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLock lock;
    lock.lock();
    std::promise<bool> first;
    std::thread gives_up = JoinLine(lock, [&] { first.set_value(c.give_up(lock)); return false; }, [] {});
    bool next_took = false;
    std::thread next = JoinLine(lock, [&] { lock.lock(); return true; }, [&] { next_took = true; });
    EXPECT_FALSE(first.get_future().get());
    gives_up.join();
    EXPECT_EQ(1u, lock.WaiterCount());
    lock.unlock();
    next.join();
    EXPECT_TRUE(next_took);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
  }
}

// One holding against one waiter: the holding is judged from the later of
// its start and the waiter's arrival, so a holding that was already long
// when the waiter came still gets the whole limit to end.
TEST(ServiceLock, OneHoldingIsJudgedFromTheLaterOfItsStartAndTheWaitersArrival) {
  constexpr milliseconds kLimit(800);
  struct Case {
    const char* name;
    milliseconds held_before_the_waiter;
    std::optional<milliseconds> released_after_the_waiter;  // none: stuck
  };
  const Case cases[] = {
      {"a fresh holding that sticks", milliseconds(0), std::nullopt},
      {"an old holding that sticks", kLimit + milliseconds(200), std::nullopt},
      {"an old holding that ends within the limit", kLimit + milliseconds(200), milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLock lock;
    lock.lock();
    std::this_thread::sleep_for(c.held_before_the_waiter);
    Clock::time_point arrived;
    std::promise<bool> taken;
    std::thread waiter([&] {
      arrived = Clock::now();
      const bool took = lock.LockUnlessHeldPast(kLimit);
      taken.set_value(took);
      if (took) lock.unlock();
    });
    EXPECT_TRUE(AwaitWaiters(lock, 1)) << "the waiter did not stay in line";
    std::future<bool> result = taken.get_future();
    if (c.released_after_the_waiter) {
      std::this_thread::sleep_for(*c.released_after_the_waiter);
      lock.unlock();
      EXPECT_TRUE(result.get());
    } else {
      EXPECT_FALSE(result.get());
      EXPECT_GE(Clock::now() - arrived, kLimit);
      EXPECT_EQ(0u, lock.WaiterCount());
      lock.unlock();
    }
    waiter.join();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
  }
}

constexpr milliseconds kHolding(300);

// Six holdings of 300 ms ahead of a waiter with a 1 s limit: 1.8 s of
// waiting, and no single holding anywhere near the limit.
TEST(ServiceLock, AWaiterBehindHealthyHoldingsWaitsThemAllOut) {
  ServiceLock lock;
  lock.lock();
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> holders;
  for (int i = 0; i < 5; ++i) {
    holders.push_back(JoinLine(lock, [&] { lock.lock(); return true; },
                               [] { std::this_thread::sleep_for(kHolding); }));
  }
  std::promise<bool> taken;
  std::thread waiter([&] {
    const bool took = lock.LockUnlessHeldPast(std::chrono::seconds(1));
    taken.set_value(took);
    if (took) lock.unlock();
  });
  EXPECT_TRUE(AwaitWaiters(lock, 6));
  std::this_thread::sleep_for(kHolding);
  lock.unlock();
  EXPECT_TRUE(taken.get_future().get());
  EXPECT_GE(Clock::now() - start, 6 * kHolding);
  waiter.join();
  for (std::thread& holder : holders) holder.join();
}

// A holding ahead ends in time; the next one sticks: the waiter gives up a
// limit after the stuck one began, not after its own arrival.
TEST(ServiceLock, AStuckHoldingFurtherAheadIsJudgedFromItsOwnStart) {
  ServiceLock lock;
  constexpr milliseconds kLimit(400);
  constexpr milliseconds kFirstHolding(300);
  lock.lock();
  std::promise<void> unstick;
  std::shared_future<void> unstuck = unstick.get_future().share();
  std::thread stuck = JoinLine(lock, [&] { lock.lock(); return true; }, [unstuck] { unstuck.wait(); });
  Clock::time_point arrived;
  std::promise<bool> taken;
  std::thread waiter([&] {
    arrived = Clock::now();
    taken.set_value(lock.LockUnlessHeldPast(kLimit));
  });
  EXPECT_TRUE(AwaitWaiters(lock, 2));
  std::this_thread::sleep_for(kFirstHolding);
  lock.unlock();
  EXPECT_FALSE(taken.get_future().get());
  EXPECT_GE(Clock::now() - arrived, kFirstHolding + kLimit);
  EXPECT_LT(Clock::now() - arrived, std::chrono::seconds(10));
  waiter.join();
  unstick.set_value();
  stuck.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace android::vesk::binder
