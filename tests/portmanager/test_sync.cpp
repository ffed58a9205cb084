#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures.h"
#include "pm_fixture.h"
#include "standin.h"

namespace pm {
namespace {

using Writes = std::vector<std::pair<std::string, std::string>>;

class Sync : public PortManagerTest {
 protected:
  // Opening the handle makes service calls of its own, such as the forced writes. The log is
  // cleared afterwards so that a test counts only what its sync does.
  void SetUp() override {
    PortManagerTest::SetUp();
    populate("SerialPort1");
    names_ = parameter_names("SerialPort1");
    open_port();
    velmo_sim_clear_log();
  }
  const std::string &name(int row) const { return names_[static_cast<size_t>(row)]; }
  std::vector<std::string> names_;
};

// The nine rows a sync writes, in the order it writes them.
Writes expected_writes(const std::vector<std::string> &names,
                       const std::vector<std::string> &texts) {
  // Names and texts are paired by position: texts[1], "9600" for a fresh handle, goes with the
  // second setting row. There must not be more texts than setting rows.
  const std::vector<int> rows = params::setting_rows();
  Writes writes;
  for (size_t i = 0; i < texts.size(); ++i) {
    writes.emplace_back(names[static_cast<size_t>(rows[i])], texts[i]);
  }
  return writes;
}

TEST_F(Sync, FreshHandleWritesDefaultsCommitsAndPauses) {
  GError *error = nullptr;
  EXPECT_TRUE(ju_serial_sync_port_settings(port_, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(logged_writes(),
            expected_writes(names_, {"RS232", "9600", "8", "1", "None", "no", "no", "no", "no"}));
  ASSERT_EQ(count_calls(VELMO_OP_COMMIT), 1u);
  // The commit has to be the very last call, so no write can follow it. The assertion above
  // guarantees that the log is not empty here.
  const VelmoCall *last = standin::calls().back();
  EXPECT_EQ(last->op, VELMO_OP_COMMIT);
  EXPECT_EQ(last->options_word1, static_cast<uint32_t>(VELMO_COMMIT_OPTION));
  // One element of value 3: exactly one pause, of three seconds.
  EXPECT_EQ(hooks::state().sleeps, std::vector<unsigned>{3});
  EXPECT_STREQ(velmo_sim_committed_value(name(PORT_PARAM_ROW_TCP_SERVER_ENABLED).c_str()), "no");
}

// One setter call, and the text that must stand committed in the given row after the next sync.
struct TextCase {
  std::function<void(JUSerialPort *)> set;
  int row;
  const char *text;
  const char *what;
};

// All cases share one handle, so earlier settings stay in force and each case checks only its own
// row. The order makes fallbacks visible: baud 110 follows 460800, so "9600" cannot be a leftover,
// and mode 4 follows "RS485_4" yet gives "RS422". For the yes/no settings any nonzero value counts
// as set, so bias -3 gives "yes".
TEST_F(Sync, SettingsBecomeTheirTexts) {
  // The inner lambda captures v by value, because it is called only after the outer one has
  // returned.
  auto mode = [](int v) {
    return [v](JUSerialPort *p) {
      ju_serial_set_portmode(p, static_cast<JUSerialPortmode>(v), nullptr);
    };
  };
  auto baud = [](guint32 v) {
    return [v](JUSerialPort *p) { ju_serial_set_baudrate(p, v, nullptr); };
  };
  auto data = [](int v) { return [v](JUSerialPort *p) { ju_serial_set_databits(p, v, nullptr); }; };
  auto stop = [](int v) { return [v](JUSerialPort *p) { ju_serial_set_stopbits(p, v, nullptr); }; };
  auto parity = [](int v) {
    return
        [v](JUSerialPort *p) { ju_serial_set_parity(p, static_cast<JUSerialParity>(v), nullptr); };
  };
  auto bias = [](int v) { return [v](JUSerialPort *p) { ju_serial_set_bias(p, v, nullptr); }; };
  auto term = [](int v) {
    return [v](JUSerialPort *p) { ju_serial_set_termination(p, v, nullptr); };
  };
  auto enable = [](int v) {
    return [v](JUSerialPort *p) { ju_serial_port_enable(p, v, nullptr); };
  };
  const TextCase cases[] = {
      {mode(0), PORT_PARAM_ROW_PORTMODE, "RS232", "mode 0"},
      {mode(1), PORT_PARAM_ROW_PORTMODE, "RS422", "mode 1"},
      {mode(2), PORT_PARAM_ROW_PORTMODE, "RS485", "mode 2"},
      {mode(3), PORT_PARAM_ROW_PORTMODE, "RS485_4", "mode 3"},
      {mode(4), PORT_PARAM_ROW_PORTMODE, "RS422", "mode 4"},
      {mode(-1), PORT_PARAM_ROW_PORTMODE, "RS422", "mode -1"},
      {baud(300), PORT_PARAM_ROW_BAUDRATE, "300", "300"},
      {baud(600), PORT_PARAM_ROW_BAUDRATE, "600", "600"},
      {baud(1200), PORT_PARAM_ROW_BAUDRATE, "1200", "1200"},
      {baud(2400), PORT_PARAM_ROW_BAUDRATE, "2400", "2400"},
      {baud(4800), PORT_PARAM_ROW_BAUDRATE, "4800", "4800"},
      {baud(9600), PORT_PARAM_ROW_BAUDRATE, "9600", "9600"},
      {baud(19200), PORT_PARAM_ROW_BAUDRATE, "19200", "19200"},
      {baud(38400), PORT_PARAM_ROW_BAUDRATE, "38400", "38400"},
      {baud(57600), PORT_PARAM_ROW_BAUDRATE, "57600", "57600"},
      {baud(115200), PORT_PARAM_ROW_BAUDRATE, "115200", "115200"},
      {baud(230400), PORT_PARAM_ROW_BAUDRATE, "230400", "230400"},
      {baud(460800), PORT_PARAM_ROW_BAUDRATE, "460800", "460800"},
      {baud(110), PORT_PARAM_ROW_BAUDRATE, "9600", "110"},
      {baud(0), PORT_PARAM_ROW_BAUDRATE, "9600", "0"},
      {baud(921600), PORT_PARAM_ROW_BAUDRATE, "9600", "921600"},
      {data(7), PORT_PARAM_ROW_DATABITS, "7", "data 7"},
      {data(5), PORT_PARAM_ROW_DATABITS, "8", "data 5"},
      {data(8), PORT_PARAM_ROW_DATABITS, "8", "data 8"},
      {stop(2), PORT_PARAM_ROW_STOPBITS, "2", "stop 2"},
      {stop(0), PORT_PARAM_ROW_STOPBITS, "1", "stop 0"},
      {stop(3), PORT_PARAM_ROW_STOPBITS, "1", "stop 3"},
      {parity(1), PORT_PARAM_ROW_PARITY, "Even", "even"},
      {parity(2), PORT_PARAM_ROW_PARITY, "Odd", "odd"},
      {parity(3), PORT_PARAM_ROW_PARITY, "Mark", "mark"},
      {parity(4), PORT_PARAM_ROW_PARITY, "Space", "space"},
      {parity(5), PORT_PARAM_ROW_PARITY, "None", "parity 5"},
      {parity(-1), PORT_PARAM_ROW_PARITY, "None", "parity -1"},
      {bias(1), PORT_PARAM_ROW_BIAS, "yes", "bias 1"},
      {bias(-3), PORT_PARAM_ROW_BIAS, "yes", "bias -3"},
      {term(2), PORT_PARAM_ROW_TERMINATION, "yes", "termination 2"},
      {term(0), PORT_PARAM_ROW_TERMINATION, "no", "termination 0"},
      {enable(5), PORT_PARAM_ROW_TCP_SERVER_ENABLED, "yes", "enable 5"},
      {enable(1), PORT_PARAM_ROW_LISTENER_ENABLED, "yes", "enable, listener"},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.what);
    c.set(port_);
    EXPECT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
    EXPECT_STREQ(velmo_sim_committed_value(name(c.row).c_str()), c.text);
  }
}

TEST_F(Sync, SettingStoredTwiceTakesTheSecond) {
  ju_serial_set_baudrate(port_, 300, nullptr);
  ju_serial_set_baudrate(port_, 57600, nullptr);
  ASSERT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
  EXPECT_STREQ(velmo_sim_committed_value(name(PORT_PARAM_ROW_BAUDRATE).c_str()), "57600");
}

// Rows missing from the service are not created and are no error. Even with nothing to write, the
// sync still commits, pauses and reports success.
TEST_F(Sync, AbsentParametersAreSkipped) {
  for (int row : params::setting_rows()) {
    velmo_sim_remove(name(row).c_str());
  }
  EXPECT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
  EXPECT_TRUE(logged_writes().empty());
  EXPECT_EQ(count_calls(VELMO_OP_COMMIT), 1u);
  EXPECT_EQ(hooks::state().sleeps.size(), 1u);

  velmo_sim_put(name(PORT_PARAM_ROW_BAUDRATE).c_str(), "x");  // one back: only it is written
  velmo_sim_clear_log();
  EXPECT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
  EXPECT_EQ(logged_writes(), (Writes{{name(PORT_PARAM_ROW_BAUDRATE), "9600"}}));
}

// The nth call of op fails, counted from the start of the case and not from the opening of the
// handle. The writes and commits are attempts, including the failing one: a fault at the third
// write leaves 3 logged writes and no commit, while a failing commit comes after all 9 writes.
struct FailCase {
  const char *what;
  VelmoOp op;
  unsigned nth;
  size_t writes;
  unsigned commits;
};

TEST_F(Sync, FailuresReportConfigErrorWithoutPause) {
  const FailCase cases[] = {
      {"third write", VELMO_OP_PARAM_SET, 3, 3, 0},
      {"first write", VELMO_OP_PARAM_SET, 1, 1, 0},
      {"commit", VELMO_OP_COMMIT, 1, 9, 1},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.what);
    velmo_sim_clear_log();
    hooks::state().sleeps.clear();
    // This counts commits that took effect, whereas count_calls() counts attempts. In the commit
    // case one attempt is logged and this number must not move.
    const unsigned committed = velmo_sim_commit_count();
    velmo_sim_fault(c.op, c.nth, VELMO_FAULT_FLAG);
    GError *error = nullptr;
    EXPECT_FALSE(ju_serial_sync_port_settings(port_, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, JU_SERIAL_RESULT_CONFIG_ERROR);
    EXPECT_STREQ(error->message, "JUSerial configuration error");
    g_error_free(error);
    EXPECT_EQ(logged_writes().size(), c.writes);
    EXPECT_EQ(count_calls(VELMO_OP_COMMIT), c.commits);
    EXPECT_EQ(velmo_sim_commit_count(), committed);
    EXPECT_TRUE(hooks::state().sleeps.empty());
  }
  // The writes before a failed one stay as written.
  EXPECT_STREQ(velmo_sim_value(name(PORT_PARAM_ROW_PORTMODE).c_str()), "RS232");
  EXPECT_TRUE(ju_serial_sync_port_settings(port_, nullptr)) << "the handle stays usable";
}

// A binding that stopped early leaves rows without names: a sync must not
// ask the service about them, and must not report success.
TEST_F(PortManagerTest, SyncAfterStoppedBindingFails) {
  populate();
  // Without the group text the binding stops at row 2, so rows 0 and 1 have names and the rest
  // have none.
  velmo_sim_remove(kGroupKey);
  open_port();
  velmo_sim_clear_log();
  GError *error = nullptr;
  EXPECT_FALSE(ju_serial_sync_port_settings(port_, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, JU_SERIAL_RESULT_CONFIG_ERROR);
  g_error_free(error);
  // Looks at presence queries as well as writes, since a query with a null name would be just as
  // wrong.
  for (const VelmoCall *call : standin::calls()) {
    if (call->op == VELMO_OP_PARAM_GET || call->op == VELMO_OP_PARAM_SET) {
      EXPECT_NE(call->name, nullptr) << "a parameter call without a name";
    }
  }
  EXPECT_EQ(count_calls(VELMO_OP_PARAM_SET), 0u);
  EXPECT_EQ(count_calls(VELMO_OP_COMMIT), 0u);
  EXPECT_TRUE(hooks::state().sleeps.empty());
}

// Uses the real sleep(), so this test takes at least three seconds. Only the lower bound is
// checked, because a loaded machine may take longer.
TEST_F(Sync, RealPauseLastsThreeSeconds) {
  hooks::state().real_sleep = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The sync holds the handle's lock through its pause: a setter on another
// thread waits for it; another handle does not.
TEST_F(Sync, SetterWaitsWhileSyncHoldsTheLock) {
  // Opened before on_sleep is installed and before the sync starts, so that only port_ is involved
  // in the staged pause.
  JUSerialPort *other = ju_serial_init(0, nullptr);
  ASSERT_NE(other, nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool in_pause = false;
  bool release = false;
  bool setter_done = false;
  // Stands in for the pause and runs while the sync holds the handle's lock. It announces the
  // pause, then keeps the sync there until the test sets release. Waiting on cv gives up m, so the
  // other threads can go on; the 10-second limit keeps a failed test from hanging.
  hooks::state().on_sleep = [&] {
    std::unique_lock<std::mutex> lock(m);
    in_pause = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  };
  std::thread syncer([&] { ju_serial_sync_port_settings(port_, nullptr); });
  bool paused = false;
  {
    std::unique_lock<std::mutex> lock(m);
    paused = cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_pause; });
    // If the pause was not reached in time, release is set under the same lock, so a sync that
    // gets there late passes straight through and the join below can finish.
    release = !paused;
  }
  if (!paused) {
    cv.notify_all();
    // FAIL() returns from the test, and destroying a thread that is still joinable would terminate
    // the program.
    syncer.join();
    FAIL() << "the sync never reached its pause";
  }
  bool setter_started = false;
  // Reports its start before the blocking call and its end only after it, so setter_done tells
  // whether the setter got through.
  std::thread setter([&] {
    {
      std::lock_guard<std::mutex> lock(m);
      setter_started = true;
    }
    cv.notify_all();
    ju_serial_set_baudrate(port_, 19200, nullptr);
    std::lock_guard<std::mutex> lock(m);
    setter_done = true;
  });
  EXPECT_TRUE(ju_serial_set_baudrate(other, 300, nullptr)) << "another handle is not blocked";
  {
    std::unique_lock<std::mutex> lock(m);
    // Without this wait the 200 ms below could pass before the setter thread was even scheduled,
    // and setter_done being false would prove nothing.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return setter_started; });
  }
  // Gives the setter time to finish if the lock did not hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(m);
    // Checked under m before release is set, so the setter cannot have been let through by the
    // test itself.
    EXPECT_FALSE(setter_done) << "the setter ran during the sync's pause";
    release = true;
    cv.notify_all();
  }
  // Both threads are joined before setter_done and the baud rate are read without a lock. The
  // setter's 19200 must have been stored once the sync let go.
  syncer.join();
  setter.join();
  EXPECT_TRUE(setter_done);
  EXPECT_EQ(port_->baudrate, 19200u);
  // The callback refers to this function's local variables, so it must not outlive them.
  hooks::state().on_sleep = nullptr;
  ju_serial_cleanup(other);
}

}  // namespace
}  // namespace pm
