// Whether a call on a handle waits for the handle's lock (another thread
// holds the lock while the call runs), and whether a call gave the lock
// back when it returned.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace lock_probe {

enum class Expect { kWaits, kRunsFreely };

// Another thread can take the lock now: no call left it held. (The lock is
// recursive, so only another thread can tell.)
inline ::testing::AssertionResult lock_is_free(GRecMutex *lock) {
  bool taken = false;
  std::thread([&] {
    taken = g_rec_mutex_trylock(lock) != FALSE;
    if (taken) {
      g_rec_mutex_unlock(lock);
    }
  }).join();
  if (!taken) {
    return ::testing::AssertionFailure() << "the handle's lock is still held after the call";
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult call_while_held(GRecMutex *lock, Expect expect,
                                                  const std::function<void()> &call) {
  std::promise<void> locked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    g_rec_mutex_lock(lock);
    locked.set_value();
    released.wait();
    g_rec_mutex_unlock(lock);
  });
  locked.get_future().wait();
  std::future<void> done = std::async(std::launch::async, call);
  const auto wait =
      expect == Expect::kWaits ? std::chrono::milliseconds(150) : std::chrono::milliseconds(5000);
  const bool ran_while_held = done.wait_for(wait) == std::future_status::ready;
  release.set_value();
  holder.join();
  done.wait();
  if (expect == Expect::kWaits && ran_while_held) {
    return ::testing::AssertionFailure() << "the call ran while another thread held the lock";
  }
  if (expect == Expect::kRunsFreely && !ran_while_held) {
    return ::testing::AssertionFailure() << "the call waited for a lock it does not need";
  }
  return lock_is_free(lock);
}

}  // namespace lock_probe
