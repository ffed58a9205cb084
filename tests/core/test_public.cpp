#include <errno.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hooks.h"
#include "juserial-private.h"
#include "lock_probe.h"
#include "standin.h"
#include "velmo.h"

extern "C" int header_c11_check(void);

namespace {

constexpr const char kGroup[] = "root.PortManager";

// Null handles are answered before anything else; the first test runs
// before any ju_serial_init has filled the backend table.
void expect_null_handles_answered() {
  GError *error = nullptr;
  EXPECT_FALSE(ju_serial_set_portmode(nullptr, JU_SERIAL_PORTMODE_RS485, &error));
  EXPECT_FALSE(ju_serial_set_baudrate(nullptr, 9600, &error));
  EXPECT_FALSE(ju_serial_set_databits(nullptr, 8, &error));
  EXPECT_FALSE(ju_serial_set_stopbits(nullptr, 1, &error));
  EXPECT_FALSE(ju_serial_set_parity(nullptr, JU_SERIAL_PARITY_ODD, &error));
  EXPECT_FALSE(ju_serial_set_bias(nullptr, TRUE, &error));
  EXPECT_FALSE(ju_serial_set_termination(nullptr, TRUE, &error));
  EXPECT_FALSE(ju_serial_port_enable(nullptr, TRUE, &error));
  EXPECT_FALSE(ju_serial_sync_port_settings(nullptr, &error));
  EXPECT_EQ(ju_serial_get_fd(nullptr, &error), -1);
  ju_serial_cleanup(nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(header_c11_check(), JU_SERIAL_RESULT_NOT_INITIALIZED);
}

TEST(PublicA, NullHandlesBeforeAnyInit) { expect_null_handles_answered(); }

class Public : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks::reset();
    velmo_sim_reset();
    hooks::state().tty_path = pty_.slave_path;
  }
  void TearDown() override { velmo_sim_reset(); }

  std::vector<VelmoOp> logged_ops() const {
    std::vector<VelmoOp> ops;
    for (const VelmoCall *call : standin::calls()) {
      ops.push_back(call->op);
    }
    return ops;
  }

  fixtures::Pty pty_;
};

TEST_F(Public, NullHandlesAfterInit) {
  JUSerialPort *port = ju_serial_init(0, nullptr);
  ASSERT_NE(port, nullptr);
  expect_null_handles_answered();
  ju_serial_cleanup(port);
}

struct ProbeCase {
  const char *what;
  bool group_present;
  VelmoOp fault_op;
  std::vector<VelmoOp> calls;
  bool port_manager;
};

TEST_F(Public, ProbeChoosesBackend) {
  const VelmoOp kReset = VELMO_OP_OPTIONS_RESET, kOpen = VELMO_OP_GROUP_OPEN,
                kRead = VELMO_OP_GROUP_READ, kClose = VELMO_OP_GROUP_CLOSE;
  const ProbeCase cases[] = {
      {"group absent", false, VELMO_OP_ANY, {kReset, kOpen, kClose}, false},
      {"open flags", true, kOpen, {kReset, kOpen, kClose}, false},
      {"read flags", true, kRead, {kReset, kOpen, kRead, kClose}, false},
      {"group present", true, VELMO_OP_ANY, {kReset, kOpen, kRead, kClose}, true},
  };
  for (const ProbeCase &c : cases) {
    SCOPED_TRACE(c.what);
    velmo_sim_reset();
    if (c.group_present) {
      velmo_sim_add_group(kGroup);
    }
    if (c.fault_op != VELMO_OP_ANY) {
      velmo_sim_fault(c.fault_op, 1, VELMO_FAULT_FLAG);
    }
    GError *error = nullptr;
    JUSerialPort *port = ju_serial_init(0, &error);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(error, nullptr);
    std::vector<VelmoOp> probe = logged_ops();
    probe.resize(std::min(probe.size(), c.calls.size()));
    EXPECT_EQ(probe, c.calls);
    EXPECT_EQ(port->param_rows != nullptr, c.port_manager);
    if (!c.port_manager) {
      EXPECT_EQ(port->fd, ju_serial_get_fd(port, nullptr));
      EXPECT_EQ(hooks::state().tty_opens, 1);
    }
    ju_serial_cleanup(port);
    hooks::state().tty_opens = 0;
  }
}

// The port manager with the port's group and listener port: the binding
// runs to the end.
void add_port_manager(const fixtures::Listener &listener) {
  velmo_sim_add_group(kGroup);
  velmo_sim_put("root.PortManager.P0.PortGroup", "SerialPort1");
  velmo_sim_put("root.PortManager.P0.GenericTCPServer.Listener.Port",
                std::to_string(listener.port).c_str());
}

// A handle of the backend asked for, on a fresh stand-in.
JUSerialPort *open_handle(bool port_manager, const fixtures::Listener &listener,
                          gint32 number = 0) {
  velmo_sim_reset();
  if (port_manager) {
    add_port_manager(listener);
  }
  JUSerialPort *port = ju_serial_init(number, nullptr);
  if (port != nullptr && (port->param_rows != nullptr) != port_manager) {
    ADD_FAILURE() << "the other backend was chosen";
  }
  return port;
}

// The device has one port: any port number opens it, as port 0.
TEST_F(Public, AnyPortNumberOpensTheOnePort) {
  fixtures::Listener listener;
  for (const bool port_manager : {false, true}) {
    for (const gint32 number : {1, 7, -1, INT_MAX}) {
      SCOPED_TRACE(std::string(port_manager ? "port manager" : "direct") + ", port " +
                   std::to_string(number));
      hooks::state().tty_opens = 0;
      JUSerialPort *port = open_handle(port_manager, listener, number);
      ASSERT_NE(port, nullptr);
      EXPECT_EQ(port->port_index, 0);
      if (port_manager) {
        ASSERT_NE(port->param_rows, nullptr);
        EXPECT_STREQ(port->param_rows[PORT_PARAM_ROW_LISTENER_PORT].name,
                     "root.PortManager.P0.GenericTCPServer.Listener.Port");
        EXPECT_EQ(get_tcp_listener_port(port), listener.port);
      } else {
        EXPECT_EQ(hooks::state().tty_opens, 1);
      }
      ju_serial_cleanup(port);
    }
  }
}

TEST_F(Public, TwoInitsGiveIndependentHandles) {
  JUSerialPort *a = ju_serial_init(0, nullptr);
  JUSerialPort *b = ju_serial_init(0, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->fd, b->fd);
  ju_serial_set_baudrate(a, 115200, nullptr);
  EXPECT_EQ(b->baudrate, 0u);
  // b's lock is its own: a call on b runs while another thread holds a's.
  EXPECT_TRUE(lock_probe::call_while_held(&a->lock, lock_probe::Expect::kRunsFreely,
                                          [b] { ju_serial_set_baudrate(b, 300, nullptr); }));
  EXPECT_EQ(b->baudrate, 300u);
  ju_serial_cleanup(a);
  ju_serial_cleanup(b);
}

// On both backends each setter and the enable store any value unchanged;
// only the last one counts, and nothing reaches the device or the service.
TEST_F(Public, SettersAndEnableOnlyStore) {
  fixtures::Listener listener;
  for (const bool port_manager : {false, true}) {
    SCOPED_TRACE(port_manager ? "port manager" : "direct");
    JUSerialPort *port = open_handle(port_manager, listener);
    ASSERT_NE(port, nullptr);
    hooks::state().events.clear();
    velmo_sim_clear_log();
    const gint32 values[] = {0, 1, 2, 5, 7, 100, -1, INT_MAX, INT_MIN};
    for (gint32 v : values) {
      GError *error = nullptr;
      EXPECT_TRUE(ju_serial_set_portmode(port, static_cast<JUSerialPortmode>(v), &error));
      EXPECT_TRUE(ju_serial_set_baudrate(port, static_cast<guint32>(v), &error));
      EXPECT_TRUE(ju_serial_set_databits(port, v, &error));
      EXPECT_TRUE(ju_serial_set_stopbits(port, v, &error));
      EXPECT_TRUE(ju_serial_set_parity(port, static_cast<JUSerialParity>(v), &error));
      EXPECT_TRUE(ju_serial_set_bias(port, v, &error));
      EXPECT_TRUE(ju_serial_set_termination(port, v, &error));
      EXPECT_TRUE(ju_serial_port_enable(port, v, &error));
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(port->portmode, v);
      EXPECT_EQ(port->baudrate, static_cast<guint32>(v));
      EXPECT_EQ(port->databits, v);
      EXPECT_EQ(port->stopbits, v);
      EXPECT_EQ(port->parity, v);
      EXPECT_EQ(port->bias, v);
      EXPECT_EQ(port->termination, v);
      EXPECT_EQ(port->port_enable, v);
    }
    EXPECT_TRUE(hooks::state().events.empty()) << "a setter reached the device";
    EXPECT_EQ(velmo_sim_log_size(), 0u) << "a setter reached the parameter service";
    ju_serial_cleanup(port);
  }
}

// Without a handle, each backend's descriptor query reports -100.
TEST(PublicNull, BackendDescriptorQueriesWithoutHandle) {
  for (auto get_fd : {ju_serial_get_fd_tty, ju_serial_get_fd_pm}) {
    GError *error = nullptr;
    EXPECT_EQ(get_fd(nullptr, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, JU_SERIAL_RESULT_NOT_INITIALIZED);
    g_error_free(error);
  }
  ju_serial_cleanup_tty(nullptr);
}

struct LockCall {
  const char *what;
  std::function<void(JUSerialPort *)> call;
  bool direct_takes_lock;
};

// On both backends every call that reads or changes a handle waits for its
// lock (the direct descriptor query alone reads a field fixed since init),
// and every call, failed or not, gives the lock back.
TEST_F(Public, CallsTakeAndReleaseTheHandlesLock) {
  fixtures::Listener listener;
  const LockCall calls[] = {
      {"port enable", [](JUSerialPort *p) { ju_serial_port_enable(p, TRUE, nullptr); }, true},
      {"setter", [](JUSerialPort *p) { ju_serial_set_parity(p, JU_SERIAL_PARITY_ODD, nullptr); },
       true},
      {"sync", [](JUSerialPort *p) { ju_serial_sync_port_settings(p, nullptr); }, true},
      {"descriptor request", [](JUSerialPort *p) { ju_serial_get_fd(p, nullptr); }, false},
  };
  for (const bool port_manager : {false, true}) {
    SCOPED_TRACE(port_manager ? "port manager" : "direct");
    JUSerialPort *port = open_handle(port_manager, listener);
    ASSERT_NE(port, nullptr);
    // A lock left held would stop every later call: stop at the first.
    ASSERT_TRUE(lock_probe::lock_is_free(&port->lock)) << "init";
    for (const LockCall &c : calls) {
      const bool waits = port_manager || c.direct_takes_lock;
      ASSERT_TRUE(lock_probe::call_while_held(
          &port->lock, waits ? lock_probe::Expect::kWaits : lock_probe::Expect::kRunsFreely,
          [&] { c.call(port); }))
          << c.what;
    }
    // A failed sync: the device or the service refuses it. (A refused
    // descriptor request is checked wherever one is refused.)
    hooks::state().tcsetattr_fail_errno = EIO;
    velmo_sim_fault(VELMO_OP_COMMIT, 1, VELMO_FAULT_FLAG);
    EXPECT_FALSE(ju_serial_sync_port_settings(port, nullptr));
    ASSERT_TRUE(lock_probe::lock_is_free(&port->lock)) << "failed sync";
    hooks::state().tcsetattr_fail_errno = 0;
    ju_serial_cleanup(port);
  }
}

// A handle keeps its backend when a later init chooses the other one.
TEST_F(Public, HandleOutlivesChangeOfBackend) {
  fixtures::Listener listener;
  velmo_sim_put("root.PortManager.P0.PortGroup", "SerialPort1");
  velmo_sim_put("root.PortManager.P0.GenericTCPServer.Listener.Port",
                std::to_string(listener.port).c_str());

  JUSerialPort *direct = ju_serial_init(0, nullptr);
  velmo_sim_add_group(kGroup);
  JUSerialPort *managed = ju_serial_init(0, nullptr);
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(managed, nullptr);
  ASSERT_EQ(direct->param_rows, nullptr);
  ASSERT_NE(managed->param_rows, nullptr);

  // Port manager chosen since: the direct handle still reaches its device.
  const int device_fd = direct->fd;
  EXPECT_EQ(ju_serial_get_fd(direct, nullptr), device_fd);
  EXPECT_TRUE(ju_serial_sync_port_settings(direct, nullptr));
  EXPECT_EQ(hooks::state().records.size(), 1u);
  EXPECT_TRUE(ju_serial_port_enable(direct, 2, nullptr));
  EXPECT_EQ(direct->port_enable, 2);

  // Direct backend chosen again: the port-manager handle still connects.
  velmo_sim_remove_group(kGroup);
  JUSerialPort *direct2 = ju_serial_init(0, nullptr);
  ASSERT_NE(direct2, nullptr);
  const int socket_fd = ju_serial_get_fd(managed, nullptr);
  ASSERT_GE(socket_fd, 0);
  const int peer = listener.accept_one();
  EXPECT_GE(peer, 0);
  EXPECT_TRUE(ju_serial_sync_port_settings(managed, nullptr));
  EXPECT_EQ(hooks::state().sleeps.size(), 1u);
  EXPECT_EQ(hooks::state().records.size(), 1u) << "port-manager sync reached the tty backend";

  ju_serial_cleanup(managed);
  EXPECT_FALSE(fixtures::fd_is_open(socket_fd));
  ju_serial_cleanup(direct);
  EXPECT_FALSE(fixtures::fd_is_open(device_fd));
  ju_serial_cleanup(direct2);
  close(peer);
}

}  // namespace
