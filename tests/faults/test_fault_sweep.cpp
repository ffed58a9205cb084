// Every client call of a clean run, failed in every way the client can fail
// it, one at a time: the library must do what the documented behaviour
// says (the model), release every text the service returned, and leave no
// descriptor or allocation behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixtures.h"
#include "hooks.h"
#include "juserial-private.h"
#include "model.h"
#include "standin.h"
#include "velmo.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Only an AddressSanitizer build that sets this macro has the leak checker to call, so other
// builds compile the check per fault point out and still run the rest of the sweep.
#define JU_LEAK_CHECK_EACH 1
#endif

namespace {

using model::Call;
using model::Fault;
using model::Store;
using model::Text;

constexpr VelmoFault kWays[] = {VELMO_FAULT_FLAG, VELMO_FAULT_NO_VALUE, VELMO_FAULT_VALUE_FLAG};
// Indexed by the VelmoFault value itself, not by the position in kWays, so the order must follow
// the enumerators; the empty first entry stands for no fault.
constexpr const char *kWayNames[] = {"", "flag", "no value", "value+flag"};
constexpr const char kGroup[] = "SerialPort1";

std::vector<Call> logged_calls() {
  std::vector<Call> calls;
  for (const VelmoCall *c : standin::calls()) {
    Text name = c->name != nullptr ? Text(c->name) : std::nullopt;
    Text value;
    if (c->op == VELMO_OP_PARAM_SET && c->value != nullptr) {
      value = std::string(c->value);
    }
    calls.push_back({c->op, name, value});
  }
  return calls;
}

Text text_of(const char *s) { return s != nullptr ? Text(s) : std::nullopt; }

// The settings the sweep stores before every sync, and their texts.
void store_settings(JUSerialPort *port) {
  ju_serial_set_portmode(port, JU_SERIAL_PORTMODE_RS485, nullptr);
  ju_serial_set_baudrate(port, 115200, nullptr);
  ju_serial_set_databits(port, 7, nullptr);
  ju_serial_set_stopbits(port, 2, nullptr);
  ju_serial_set_parity(port, JU_SERIAL_PARITY_EVEN, nullptr);
  ju_serial_set_bias(port, TRUE, nullptr);
  ju_serial_set_termination(port, TRUE, nullptr);
  // One setter feeds two rows: both the TCP server and the listener entry in kTexts are "no"
  // because of this call.
  ju_serial_port_enable(port, FALSE, nullptr);
}
// Must hold a text for every row that carries a setting, since model::sync looks them up with
// at(), which throws on a missing key. Change a value here together with its setter in
// store_settings.
const model::SettingTexts kTexts = {
    {PORT_PARAM_ROW_PORTMODE, "RS485"},     {PORT_PARAM_ROW_BAUDRATE, "115200"},
    {PORT_PARAM_ROW_DATABITS, "7"},         {PORT_PARAM_ROW_STOPBITS, "2"},
    {PORT_PARAM_ROW_PARITY, "Even"},        {PORT_PARAM_ROW_BIAS, "yes"},
    {PORT_PARAM_ROW_TERMINATION, "yes"},    {PORT_PARAM_ROW_TCP_SERVER_ENABLED, "no"},
    {PORT_PARAM_ROW_LISTENER_ENABLED, "no"}};

// Runs the library and the model from the same starting store and with the same fault, then
// compares calls, stored parameters and results. Each fault point gets a fresh service and a fresh
// handle, so no point depends on the one before.
class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks::reset();
    hooks::state().tty_path = pty_.slave_path;
    fds_ = fixtures::open_fd_count();
  }
  void TearDown() override {
    velmo_sim_reset();
    EXPECT_EQ(fixtures::open_fd_count(), fds_) << "a descriptor was left open";
    std::printf("[ sweep    ] %s: %u fault points\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), points_);
    ::testing::Test::RecordProperty("fault_points", static_cast<int>(points_));
  }

  // A fresh service: the port manager's group (or not) and the port's
  // twenty parameters, row 19 naming the live listener.
  Store fill_service(bool group_present) {
    // Each round starts from a reset service; the commit counts expected later are absolute, 0 or
    // 1, and would otherwise include the commits of earlier rounds.
    velmo_sim_reset();
    if (group_present) {
      velmo_sim_add_group(model::kPortManagerGroup);
    }
    const auto names = model::names(kGroup);
    for (int i = 0; i < model::kRows; ++i) {
      // A different text per row, v0 to v19, so that a value bound to the wrong row shows up in
      // expect_rows.
      velmo_sim_put(names[i].c_str(), ("v" + std::to_string(i)).c_str());
    }
    velmo_sim_put(model::kGroupKey, kGroup);
    // Has to follow the loop, which left "v19" here: that text names no port, and every descriptor
    // request would then be refused.
    velmo_sim_put(names[19].c_str(), std::to_string(listener_.port).c_str());
    return service_store();
  }

  static Store service_store() {
    Store store;
    for (const std::string &name : model::names(kGroup)) {
      // An absent parameter is left out instead of stored as "", because the model tells the two
      // apart by whether find() succeeds.
      if (const char *v = velmo_sim_value(name.c_str())) {
        store[name] = v;
      }
    }
    return store;
  }

  // After the handle is gone: texts released, descriptors and memory back.
  void expect_nothing_left(int fds_before) {
    EXPECT_TRUE(standin::texts_outstanding(0)) << "a text from the service was not released";
    EXPECT_EQ(velmo_sim_groups_open(), 0u) << "a group context was not closed";
    EXPECT_EQ(fixtures::open_fd_count(), fds_before) << "a descriptor was left open";
#ifdef JU_LEAK_CHECK_EACH
    // The recoverable form returns a result and lets the process go on, so the leak is tied to the
    // fault point in the trace.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked at this fault point";
#endif
  }

  void expect_rows(const JUSerialPort *port, const model::InitOutcome &want) {
    // A fatal assertion leaves only this helper, not the sweep; sweep_init asks HasFatalFailure()
    // at the end of the round.
    ASSERT_NE(port->param_rows, nullptr);
    for (int i = 0; i < model::kRows; ++i) {
      EXPECT_EQ(text_of(port->param_rows[i].name), want.names[i]) << "name of row " << i;
      EXPECT_EQ(text_of(port->param_rows[i].value), want.values[i]) << "value of row " << i;
    }
  }

  // A clean sync and a descriptor request on a handle made under a fault:
  // both follow from how far its binding went.
  void follow_through(JUSerialPort *port, const model::InitOutcome &init) {
    // Drops what init logged, so that only the calls of this sync are compared with the model.
    velmo_sim_clear_log();
    hooks::state().sleeps.clear();
    const unsigned commits = velmo_sim_commit_count();
    store_settings(port);
    GError *error = nullptr;
    const gboolean synced = ju_serial_sync_port_settings(port, &error);
    if (!init.port_manager) {
      EXPECT_TRUE(synced) << "the direct backend applies the settings to the pty";
      EXPECT_EQ(velmo_sim_log_size(), 0u) << "a direct sync asked the parameter service";
    } else {
      // Starts from the store and names that the faulty init left. If the binding stopped before a
      // settings row, that name is empty and the model expects a lone reset, no commit and a
      // configuration error.
      const model::SyncOutcome want = model::sync(init.names, init.store, kTexts, {});
      EXPECT_EQ(synced, want.ok ? TRUE : FALSE);
      EXPECT_EQ(logged_calls(), want.calls) << "expected:\n" << model::describe(want.calls);
      EXPECT_EQ(velmo_sim_commit_count(), commits + (want.committed ? 1u : 0u));
      EXPECT_EQ(hooks::state().sleeps.size(), want.paused ? 1u : 0u);
      EXPECT_EQ(service_store(), want.store);
      if (!want.ok) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, JU_SERIAL_RESULT_CONFIG_ERROR);
      }
    }
    g_clear_error(&error);

    // A flagged read can still have delivered its text: value+flag on the read of row 19 ends the
    // binding but keeps the port, so the request succeeds. With no value there, listener_port
    // gives -1 and the request must fail.
    const int fd = ju_serial_get_fd(port, &error);
    if (!init.port_manager) {
      EXPECT_EQ(fd, port->fd);
      EXPECT_GE(fd, 0);
    } else if (model::listener_port(init.values[19]) == listener_.port) {
      EXPECT_GE(fd, 0);
      const int peer = listener_.accept_one();
      EXPECT_GE(peer, 0);
      // The accepted end belongs to the test and would count as a leftover descriptor; the other
      // end is left for ju_serial_cleanup.
      if (peer >= 0) {
        close(peer);
      }
    } else {
      EXPECT_EQ(fd, -1);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, JU_SERIAL_RESULT_NOT_INITIALIZED);
    }
    g_clear_error(&error);
  }

  // ju_serial_init once clean and once per call and way of failing it.
  void sweep_init(bool group_present) {
    const Store store = fill_service(group_present);
    const model::InitOutcome clean = model::init(store, group_present, {});
    velmo_sim_clear_log();
    JUSerialPort *port = ju_serial_init(0, nullptr);
    ASSERT_NE(port, nullptr);
    // The model must match a clean run first, because its call list sets the length of the sweep
    // and names the calls in the traces.
    ASSERT_EQ(logged_calls(), clean.calls) << "expected:\n" << model::describe(clean.calls);
    ju_serial_cleanup(port);
    const unsigned length = static_cast<unsigned>(clean.calls.size());

    for (unsigned n = 1; n <= length; ++n) {
      for (VelmoFault way : kWays) {
        // Up to call n a faulty run is the same as the clean one, so the clean list names the call
        // that fails even if the run then takes another path.
        SCOPED_TRACE("call " + std::to_string(n) + " " + model::describe(clean.calls[n - 1]) +
                     " fails: " + kWayNames[way]);
        const Store before = fill_service(group_present);
        const int fds = fixtures::open_fd_count();
        const model::InitOutcome want = model::init(before, group_present, {n, way});
        // Armed after fill_service, whose reset comes first, and counted over all operations, as
        // the model's Client counts.
        velmo_sim_fault(VELMO_OP_ANY, n, way);
        GError *error = nullptr;
        port = ju_serial_init(0, &error);
        ++points_;
        // Cleared at once so that follow_through and the cleanup run without faults.
        velmo_sim_clear_faults();
        EXPECT_EQ(error, nullptr) << "init reported an error";
        g_clear_error(&error);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(logged_calls(), want.calls) << "expected:\n" << model::describe(want.calls);
        EXPECT_EQ(velmo_sim_commit_count(), 0u) << "the binding committed";
        EXPECT_EQ(velmo_sim_groups_open(), 0u);
        if (want.port_manager) {
          expect_rows(port, want);
          EXPECT_EQ(port->fd, -1);
        } else {
          EXPECT_EQ(port->param_rows, nullptr) << "expected the direct backend";
        }
        EXPECT_EQ(service_store(), want.store);
        follow_through(port, want);
        ju_serial_cleanup(port);
        expect_nothing_left(fds);
        // Asked only after the cleanup, so the handle is released even when a helper stopped
        // early.
        if (HasFatalFailure()) {
          return;
        }
      }
    }
  }

  // Both are built before SetUp and destroyed after TearDown, so their descriptors are in both
  // counts and cancel out.
  fixtures::Pty pty_;
  fixtures::Listener listener_;
  int fds_ = 0;
  unsigned points_ = 0;
};

TEST_F(FaultSweep, InitWithPortManager) { sweep_init(true); }

// Without the group the probe is reset, open and close, with no read: 3 calls failed 3 ways, 9
// fault points.
TEST_F(FaultSweep, InitWithoutPortManager) { sweep_init(false); }

TEST_F(FaultSweep, Sync) {
  // Init overwrites the forced rows, so the sync starts from the store as it is after a clean
  // init, not from the one filled in.
  const Store bound = [&] {
    fill_service(true);
    JUSerialPort *port = ju_serial_init(0, nullptr);
    Store store = service_store();
    ju_serial_cleanup(port);
    return store;
  }();
  const model::InitOutcome binding = model::init(bound, true, {});
  const model::SyncOutcome clean = model::sync(binding.names, bound, kTexts, {});
  ASSERT_TRUE(clean.ok);
  // With nine settings rows present this is 1 reset, 9 reads, 9 writes and 1 commit: 20 calls and
  // 60 fault points.
  const unsigned length = static_cast<unsigned>(clean.calls.size());

  for (unsigned n = 0; n <= length; ++n) {
    for (VelmoFault way : kWays) {
      if (n == 0 && way != kWays[0]) {
        continue;  // the clean run once
      }
      const Fault fault = n == 0 ? Fault{} : Fault{n, way};
      SCOPED_TRACE(n == 0 ? std::string("clean")
                          : "call " + std::to_string(n) + " " +
                                model::describe(clean.calls[n - 1]) + " fails: " + kWayNames[way]);
      fill_service(true);
      const int fds = fixtures::open_fd_count();
      JUSerialPort *port = ju_serial_init(0, nullptr);
      ASSERT_NE(port, nullptr);
      ASSERT_EQ(service_store(), bound);
      store_settings(port);
      // Init's calls are dropped and the fault is armed only afterwards, so n counts from the
      // sync's own reset.
      velmo_sim_clear_log();
      hooks::state().sleeps.clear();
      const model::SyncOutcome want = model::sync(binding.names, bound, kTexts, fault);
      velmo_sim_fault(VELMO_OP_ANY, fault.n, fault.kind);
      GError *error = nullptr;
      const gboolean ok = ju_serial_sync_port_settings(port, &error);
      points_ += n == 0 ? 0 : 1;
      velmo_sim_clear_faults();

      EXPECT_EQ(logged_calls(), want.calls) << "expected:\n" << model::describe(want.calls);
      EXPECT_EQ(ok, want.ok ? TRUE : FALSE);
      // Success does not mean that everything was written: a call failing with "no value" sets no
      // flag, so its row is skipped or its write lost and the sync still succeeds.
      if (want.ok) {
        EXPECT_EQ(error, nullptr);
      } else if (error == nullptr) {
        ADD_FAILURE() << "a failed sync reported nothing";
      } else {
        EXPECT_EQ(error->domain, g_quark_from_string("JUSerialError"));
        EXPECT_EQ(error->code, JU_SERIAL_RESULT_CONFIG_ERROR);
        EXPECT_STREQ(error->message, "JUSerial configuration error");
      }
      g_clear_error(&error);
      EXPECT_EQ(service_store(), want.store) << "what was written";
      EXPECT_EQ(velmo_sim_commit_count(), want.committed ? 1u : 0u) << "what was committed";
      if (want.committed) {
        for (const auto &[name, value] : want.store) {
          EXPECT_STREQ(velmo_sim_committed_value(name.c_str()), value.c_str()) << name;
        }
      }
      // The pause follows success, not an effective commit: a commit failing with "no value"
      // leaves committed false, yet one sleep is expected.
      EXPECT_EQ(hooks::state().sleeps,
                want.paused ? std::vector<unsigned>{3} : std::vector<unsigned>{});

      // The handle stays usable: a clean sync afterwards writes and commits
      // every setting.
      EXPECT_TRUE(ju_serial_sync_port_settings(port, nullptr));
      // Every name can be dereferenced because binding comes from a clean model run, which
      // resolves all rows.
      for (const auto &[row, text] : kTexts) {
        EXPECT_STREQ(velmo_sim_committed_value(binding.names[row]->c_str()), text.c_str());
      }
      ju_serial_cleanup(port);
      expect_nothing_left(fds);
      if (HasFatalFailure()) {
        return;
      }
    }
  }
}

}  // namespace
