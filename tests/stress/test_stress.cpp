// Many threads on the library at once, bounded in operations and time: one
// port-manager handle shared by several threads (setters, enable, sync,
// descriptor requests against a live listener), and threads each with a
// handle of their own, of both backends. Run under ThreadSanitizer in CI;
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
#include "velmo.h"

namespace {

constexpr const char kGroupKey[] = "root.PortManager.P0.PortGroup";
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
    velmo_sim_add_group("root.PortManager");
    const char *names[] = {"root.Serial.NbrOfPorts",
                           "root.Serial.PurposePort1",
                           "root.Port1.PortMode",
                           "root.Port1.BaudRate",
                           "root.Port1.DataBits",
                           "root.Port1.StopBits",
                           "root.Port1.Parity",
                           "root.Port1.Bias",
                           "root.Port1.Termination",
                           "root.PortManager.P0.PortType",
                           "root.PortManager.P0.SerialCGI.Enabled",
                           "root.PortManager.P0.GenericTCPServer.Enabled",
                           "root.PortManager.P0.GenericTCPServer.Timeout",
                           "root.PortManager.P0.GenericTCPServer.AllowedIPAddresses",
                           "root.PortManager.P0.GenericTCPServer.Listener.Enabled"};
    for (const char *name : names) {
      velmo_sim_put(name, "v");
    }
    velmo_sim_put(kGroupKey, "Port1");
    velmo_sim_put("root.PortManager.P0.GenericTCPServer.Listener.Port",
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

TEST_F(Stress, SharedAndOwnHandlesUnderLoad) {
  const int fds_before = fixtures::open_fd_count();
  // Every init first, on this thread: ju_serial_init must not overlap with
  // another init or a dispatched call.
  JUSerialPort *shared = ju_serial_init(0, nullptr);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(shared->param_rows, nullptr);
  std::vector<JUSerialPort *> own;
  for (int i = 0; i < kOwnPortManagerThreads; ++i) {
    own.push_back(ju_serial_init(0, nullptr));
    ASSERT_NE(own.back(), nullptr);
  }
  velmo_sim_remove_group("root.PortManager");  // the next inits install the direct backend
  for (int i = 0; i < kOwnDirectThreads; ++i) {
    own.push_back(ju_serial_init(0, nullptr));
    ASSERT_NE(own.back(), nullptr);
    ASSERT_EQ(own.back()->param_rows, nullptr);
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
  if (hooks::free_tracking_available()) {
    EXPECT_EQ(velmo_sim_texts_outstanding(), 0u);
  }
  std::printf("[ stress   ] %d threads, %ld operations (%ld syncs, %ld descriptors) in %.2f s\n",
              threads, tally.ops.load(), tally.syncs.load(), tally.fds.load(),
              std::chrono::duration<double>(took).count());
  ::testing::Test::RecordProperty("threads", threads);
  ::testing::Test::RecordProperty("operations", static_cast<int>(tally.ops.load()));
}

}  // namespace
