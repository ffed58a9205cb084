// A signal that arrives during the port-manager sync's 3-second pause cuts
// the pause short: the sync still returns its result, and the handle stays
// usable. The pause is the real sleep() here.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixtures.h"
#include "hooks.h"
#include "juserial-private.h"
#include "model.h"
#include "velmo.h"

namespace {

std::atomic<int> g_signals{0};
void on_signal(int) { g_signals.fetch_add(1); }

class SignalDuringPause : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks::reset();
    velmo_sim_reset();
    velmo_sim_add_group(model::kPortManagerGroup);
    for (const std::string &name : model::names("SerialPort1")) {
      velmo_sim_put(name.c_str(), "v");
    }
    velmo_sim_put(model::kGroupKey, "SerialPort1");
    velmo_sim_put(model::names("SerialPort1")[19].c_str(), std::to_string(listener_.port).c_str());
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restart_ ? SA_RESTART : 0;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &previous_, nullptr);
    hooks::reset();
    velmo_sim_reset();
  }
  bool restart_ = false;
  fixtures::Listener listener_;
  struct sigaction previous_ {};
};

class SignalDuringPauseRestart : public SignalDuringPause {
 protected:
  SignalDuringPauseRestart() { restart_ = true; }
};

void run_interrupted_sync(const fixtures::Listener &listener) {
  const int fds = fixtures::open_fd_count();
  JUSerialPort *port = ju_serial_init(0, nullptr);
  ASSERT_NE(port, nullptr);
  ju_serial_set_baudrate(port, 57600, nullptr);
  ju_serial_port_enable(port, TRUE, nullptr);
  hooks::state().real_sleep = true;

  // Signal the syncing thread every 50 ms once its pause has begun, until
  // the sync returns (a signal that lands just before the pause starts does
  // not shorten it; the next one does).
  const pthread_t syncer = pthread_self();
  std::atomic<bool> done{false};
  g_signals = 0;
  std::thread signaller([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      bool pausing = false;
      {
        auto lock = hooks::lock();
        pausing = !hooks::state().sleeps.empty();
      }
      if (pausing && !done.load()) {
        pthread_kill(syncer, SIGUSR1);
      }
    }
  });
  GError *error = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const gboolean ok = ju_serial_sync_port_settings(port, &error);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  signaller.join();

  EXPECT_TRUE(ok);
  EXPECT_EQ(error, nullptr);
  g_clear_error(&error);
  EXPECT_GE(g_signals.load(), 1);
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the pause was resumed after the signal";
  EXPECT_EQ(velmo_sim_commit_count(), 1u);
  EXPECT_STREQ(velmo_sim_committed_value(model::names("SerialPort1")[3].c_str()), "57600");
  EXPECT_STREQ(velmo_sim_committed_value(model::names("SerialPort1")[12].c_str()), "yes");

  // The lock was released: another thread's setter gets through at once,
  // and the handle goes on working.
  hooks::state().real_sleep = false;
  std::thread setter([&] { EXPECT_TRUE(ju_serial_set_baudrate(port, 19200, nullptr)); });
  setter.join();
  EXPECT_TRUE(ju_serial_sync_port_settings(port, nullptr));
  EXPECT_EQ(velmo_sim_commit_count(), 2u);
  EXPECT_STREQ(velmo_sim_committed_value(model::names("SerialPort1")[3].c_str()), "19200");
  const int fd = ju_serial_get_fd(port, nullptr);
  EXPECT_GE(fd, 0);
  const int peer = listener.accept_one();
  EXPECT_GE(peer, 0);
  if (peer >= 0) {
    close(peer);
  }
  ju_serial_cleanup(port);
  EXPECT_EQ(fixtures::open_fd_count(), fds);
}

TEST_F(SignalDuringPause, CutsThePauseShortAndTheSyncSucceeds) { run_interrupted_sync(listener_); }

// SA_RESTART does not resume a sleep either.
TEST_F(SignalDuringPauseRestart, CutsThePauseShortAndTheSyncSucceeds) {
  run_interrupted_sync(listener_);
}

}  // namespace
