// Many threads on the library at once, bounded in operations and time: one
// port-manager handle shared by several threads (setters, enable, sync,
// descriptor requests against a live listener), and threads each with a
// handle of their own, of both backends, made on threads at once; and inits
// on many threads while the backend the device offers changes. Run under ThreadSanitizer in CI;
// here every descriptor must be accounted for, no two syncs of one handle
// may overlap, and no setter may change a handle during its sync's pause.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "hooks.h"
#include "juserial-private.h"
#include "params.h"
#include "standin.h"
#include "velmo.h"

namespace {

constexpr int kSharedThreads = 4;
constexpr int kOwnPortManagerThreads = 2;
constexpr int kOwnDirectThreads = 2;
constexpr int kOpsPerThread = 1500;
constexpr auto kTimeBudget = std::chrono::seconds(8);
constexpr auto kDeadlockLimit = std::chrono::seconds(60);

// The handle a thread is syncing, so that the pause hook knows it.
thread_local JUSerialPort *t_syncing = nullptr;

struct PauseWatch {
  std::mutex mutex;
  std::map<JUSerialPort *, int> in_pause;
  std::atomic<int> overlaps{0};
  std::atomic<int> changed_during_pause{0};
  std::atomic<int> pauses{0};
};

// Accepts and drops every connection until told to stop (or, should the
// test never say so, for two minutes at most).
class Acceptor {
 public:
  explicit Acceptor(const fixtures::Listener &listener)
      : thread_([this, &listener] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
          while (!stop_.load() && std::chrono::steady_clock::now() < end) {
            const int peer = listener.accept_one(20);
            if (peer >= 0) {
              close(peer);
              accepted_.fetch_add(1);
            }
          }
        }) {}
  ~Acceptor() {
    stop_ = true;
    thread_.join();
  }
  int accepted() const { return accepted_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks::reset();
    velmo_sim_reset();
    hooks::state().tty_path = pty_.slave_path;
    params::populate("Port1");
    velmo_sim_put(params::name(PORT_PARAM_ROW_LISTENER_PORT, "Port1").c_str(),
                  std::to_string(listener_.port).c_str());
    // The pause: 1 ms of real waiting, watched for overlaps and changes.
    hooks::state().on_sleep = [this] {
      JUSerialPort *port = t_syncing;
      watch_.pauses.fetch_add(1);
      if (port == nullptr) {
        return;
      }
      {
        std::lock_guard<std::mutex> lock(watch_.mutex);
        if (++watch_.in_pause[port] > 1) {
          watch_.overlaps.fetch_add(1);
        }
      }
      // The sync holds the handle's lock, so these reads are guarded.
      const guint32 baud = port->baudrate;
      const gint32 parity = static_cast<gint32>(port->parity);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (port->baudrate != baud || static_cast<gint32>(port->parity) != parity) {
        watch_.changed_during_pause.fetch_add(1);
      }
      std::lock_guard<std::mutex> lock(watch_.mutex);
      --watch_.in_pause[port];
    };
  }
  void TearDown() override {
    hooks::reset();
    velmo_sim_reset();
  }

  fixtures::Pty pty_;
  fixtures::Listener listener_;
  PauseWatch watch_;
};

struct Tally {
  std::atomic<long> ops{0};
  std::atomic<long> syncs{0};
  std::atomic<long> port_manager_syncs{0};
  std::atomic<long> fds{0};
  std::atomic<long> failures{0};
};

// One worker: a bounded random sequence of calls on `port`. Descriptors it
// receives are kept (not closed) so that each must be new, and closed by
// the test once the handle is gone.
void work(JUSerialPort *port, bool port_manager, unsigned stream,
          std::chrono::steady_clock::time_point deadline, Tally &tally, std::vector<int> &fds) {
  std::mt19937 random(stream);
  auto roll = [&random](unsigned n) { return static_cast<int>(random() % n); };
  const guint32 rates[] = {300, 9600, 19200, 115200, 460800, 12345};
  for (int i = 0; i < kOpsPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
    const int pick = roll(12);
    gboolean ok = TRUE;
    switch (pick) {
      case 0:
        ok = ju_serial_set_portmode(port, static_cast<JUSerialPortmode>(roll(4)), nullptr);
        break;
      case 1:
        ok = ju_serial_set_baudrate(port, rates[roll(6)], nullptr);
        break;
      case 2:
        ok = ju_serial_set_databits(port, 7 + roll(2), nullptr);
        break;
      case 3:
        ok = ju_serial_set_stopbits(port, 1 + roll(2), nullptr);
        break;
      case 4:
        ok = ju_serial_set_parity(port, static_cast<JUSerialParity>(roll(5)), nullptr);
        break;
      case 5:
        ok = ju_serial_set_bias(port, roll(2), nullptr);
        break;
      case 6:
        ok = ju_serial_set_termination(port, roll(2), nullptr);
        break;
      case 7:
        ok = ju_serial_port_enable(port, roll(2), nullptr);
        break;
      case 8:
      case 9: {
        t_syncing = port;
        ok = ju_serial_sync_port_settings(port, nullptr);
        t_syncing = nullptr;
        tally.syncs.fetch_add(1);
        if (port_manager) {
          tally.port_manager_syncs.fetch_add(1);
        }
        break;
      }
      default: {
        const int fd = ju_serial_get_fd(port, nullptr);
        ok = fd >= 0;
        if (fd >= 0 && port_manager) {
          fds.push_back(fd);
          tally.fds.fetch_add(1);
        }
        break;
      }
    }
    if (!ok) {
      tally.failures.fetch_add(1);
    }
    tally.ops.fetch_add(1);
  }
}

// Handles made all at once, each on a thread of its own.
std::vector<JUSerialPort *> init_concurrently(int count) {
  std::vector<JUSerialPort *> ports(static_cast<size_t>(count), nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ports.size(); ++i) {
    threads.emplace_back([&ports, i] { ports[i] = ju_serial_init(0, nullptr); });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  return ports;
}

TEST_F(Stress, SharedAndOwnHandlesUnderLoad) {
  const int fds_before = fixtures::open_fd_count();
  std::vector<JUSerialPort *> own = init_concurrently(1 + kOwnPortManagerThreads);
  JUSerialPort *shared = own.front();
  own.erase(own.begin());
  for (JUSerialPort *port : own) {
    ASSERT_NE(port, nullptr);
    ASSERT_NE(port->param_rows, nullptr);
  }
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(shared->param_rows, nullptr);
  velmo_sim_remove_group("root.PortManager");  // the next inits choose the direct backend
  for (JUSerialPort *port : init_concurrently(kOwnDirectThreads)) {
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->param_rows, nullptr);
    own.push_back(port);
  }
  velmo_sim_add_group("root.PortManager");

  Tally tally;
  const int threads = kSharedThreads + static_cast<int>(own.size());
  std::vector<std::vector<int>> fds(static_cast<size_t>(threads));
  std::mutex done_mutex;
  std::condition_variable done_cv;
  int finished = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kTimeBudget;
  {
    Acceptor acceptor(listener_);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      JUSerialPort *port =
          t < kSharedThreads ? shared : own[static_cast<size_t>(t - kSharedThreads)];
      const bool port_manager = port->param_rows != nullptr;
      workers.emplace_back([&, t, port, port_manager] {
        work(port, port_manager, 1000u + static_cast<unsigned>(t), deadline, tally,
             fds[static_cast<size_t>(t)]);
        std::lock_guard<std::mutex> lock(done_mutex);
        ++finished;
        done_cv.notify_all();
      });
    }
    {
      std::unique_lock<std::mutex> lock(done_mutex);
      if (!done_cv.wait_for(lock, kDeadlockLimit, [&] { return finished == threads; })) {
        std::fprintf(stderr, "stress: workers still running after %lld s: deadlock\n",
                     static_cast<long long>(kDeadlockLimit.count()));
        std::abort();
      }
    }
    for (std::thread &w : workers) {
      w.join();
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(tally.failures.load(), 0) << "a call failed under load";
  EXPECT_GT(tally.syncs.load(), 0) << "the time budget ran out before any sync";
  EXPECT_GT(tally.fds.load(), 0) << "the time budget ran out before any descriptor request";
  EXPECT_EQ(watch_.overlaps.load(), 0) << "two syncs of one handle overlapped";
  EXPECT_EQ(watch_.changed_during_pause.load(), 0) << "a setter ran during a sync's pause";
  EXPECT_EQ(watch_.pauses.load(), tally.port_manager_syncs.load())
      << "every port-manager sync pauses once, a direct one never";

  // Every descriptor handed out is distinct; the handles hold their last.
  std::vector<int> all;
  for (const std::vector<int> &list : fds) {
    all.insert(all.end(), list.begin(), list.end());
  }
  std::set<int> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size()) << "a descriptor was handed out twice";
  std::set<int> held;
  for (JUSerialPort *port : own) {
    if (port->param_rows != nullptr && port->fd >= 0) {
      held.insert(port->fd);
    }
  }
  if (shared->fd >= 0) {
    held.insert(shared->fd);
  }
  ju_serial_cleanup(shared);
  for (JUSerialPort *port : own) {
    ju_serial_cleanup(port);
  }
  for (int fd : held) {
    EXPECT_FALSE(fixtures::fd_is_open(fd)) << "cleanup left the handle's descriptor open";
  }
  for (int fd : distinct) {
    if (held.count(fd) == 0) {
      EXPECT_EQ(close(fd), 0) << "a caller's descriptor was closed by the library";
    }
  }
  EXPECT_EQ(fixtures::open_fd_count(), fds_before) << "descriptors lost";
  EXPECT_TRUE(standin::texts_outstanding(0));
  std::printf("[ stress   ] %d threads, %ld operations (%ld syncs, %ld descriptors) in %.2f s\n",
              threads, tally.ops.load(), tally.syncs.load(), tally.fds.load(),
              std::chrono::duration<double>(took).count());
  ::testing::Test::RecordProperty("threads", threads);
  ::testing::Test::RecordProperty("operations", static_cast<int>(tally.ops.load()));
}

// Threads that each open, use and close handles in a loop while another
// thread adds and removes the "root.PortManager" group: every init chooses a
// backend for its own handle only, so each handle keeps working with the
// backend it was made by, whatever the other threads' inits chose since.
TEST_F(Stress, ConcurrentInitsWhileTheBackendChanges) {
  constexpr int kThreads = 6;
  constexpr int kMinRounds = 40;  // per thread
  constexpr int kEachBackendAtLeast = 5;
  const int fds_before = fixtures::open_fd_count();
  std::atomic<int> port_manager_handles{0};
  std::atomic<int> direct_handles{0};
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  auto enough = [&](int rounds) {
    const bool both_seen = port_manager_handles.load() >= kEachBackendAtLeast &&
                           direct_handles.load() >= kEachBackendAtLeast;
    return (rounds >= kMinRounds && both_seen) || std::chrono::steady_clock::now() >= deadline;
  };
  {
    Acceptor acceptor(listener_);
    std::thread toggler([&done] {
      bool present = true;
      while (!done.load()) {
        present = !present;
        if (present) {
          velmo_sim_add_group("root.PortManager");
        } else {
          velmo_sim_remove_group("root.PortManager");
        }
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int round = 0; !enough(round); ++round) {
          GError *error = nullptr;
          JUSerialPort *port = ju_serial_init(0, &error);
          if (port == nullptr) {
            failures.fetch_add(1);
            g_clear_error(&error);
            continue;
          }
          const bool port_manager = port->param_rows != nullptr;
          (port_manager ? port_manager_handles : direct_handles).fetch_add(1);
          const bool ok = ju_serial_set_baudrate(port, 19200 + static_cast<guint32>(t), nullptr) &&
                          ju_serial_port_enable(port, TRUE, nullptr) &&
                          ju_serial_sync_port_settings(port, nullptr) &&
                          ju_serial_get_fd(port, nullptr) >= 0;
          if (!ok) {
            failures.fetch_add(1);
          }
          ju_serial_cleanup(port);  // closes the descriptor either backend handed out
        }
      });
    }
    for (std::thread &w : workers) {
      w.join();
    }
    done = true;
    toggler.join();
  }
  EXPECT_EQ(failures.load(), 0) << "a handle failed with the backend that made it";
  EXPECT_GE(port_manager_handles.load(), kEachBackendAtLeast)
      << "too few inits chose the port manager to mix the backends";
  EXPECT_GE(direct_handles.load(), kEachBackendAtLeast)
      << "too few inits chose the direct backend to mix the backends";
  EXPECT_EQ(fixtures::open_fd_count(), fds_before) << "descriptors lost";
  EXPECT_TRUE(standin::texts_outstanding(0));
  std::printf("[ stress   ] %d threads: %d port-manager and %d direct handles\n", kThreads,
              port_manager_handles.load(), direct_handles.load());
}

}  // namespace
