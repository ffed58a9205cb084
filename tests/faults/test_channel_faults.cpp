// The port-manager data channel when the outside world misbehaves: socket()
// and connect() failing, the listener going away, and listener-port texts
// of every shape.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "fixtures.h"
#include "hooks.h"
#include "juserial-private.h"
#include "model.h"
#include "refusal.h"
#include "standin.h"
#include "velmo.h"

namespace {

class ChannelFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks::reset();
    fds_ = fixtures::open_fd_count();
  }
  void TearDown() override {
    ju_serial_cleanup(port_);
    port_ = nullptr;
    hooks::reset();
    EXPECT_TRUE(standin::texts_outstanding(0));
    velmo_sim_reset();
    EXPECT_EQ(fixtures::open_fd_count(), fds_) << "a descriptor was left open";
  }

  // A port-manager handle whose row 19 holds `text`.
  void open_with_port_text(const std::string &text) {
    ju_serial_cleanup(port_);
    velmo_sim_reset();
    velmo_sim_add_group(model::kPortManagerGroup);
    for (const std::string &name : model::names("SerialPort1")) {
      velmo_sim_put(name.c_str(), "v");
    }
    velmo_sim_put(model::kGroupKey, "SerialPort1");
    velmo_sim_put(model::names("SerialPort1")[19].c_str(), text.c_str());
    port_ = ju_serial_init(0, nullptr);
    ASSERT_NE(port_, nullptr);
    ASSERT_NE(port_->param_rows, nullptr);
  }

  void expect_refused(int fds_before) { refusal::expect_get_fd_refused(port_, fds_before); }

  int get_fd_and_accept() {
    const int fd = ju_serial_get_fd(port_, nullptr);
    EXPECT_GE(fd, 0);
    const int peer = listener_.accept_one();
    EXPECT_GE(peer, 0);
    if (peer >= 0) {
      close(peer);
    }
    return fd;
  }

  fixtures::Listener listener_;
  JUSerialPort *port_ = nullptr;
  int fds_ = 0;
};

struct ErrnoCase {
  bool socket_fails;  // else connect fails
  int err;
  const char *what;
};

// Named by `what`, so that gtest never prints the padding bytes.
void PrintTo(const ErrnoCase &c, std::ostream *out) { *out << c.what; }

class FailingCall : public ChannelFaults, public ::testing::WithParamInterface<ErrnoCase> {};

// Each failure, first on a fresh handle, then after a success: the
// caller's earlier descriptor stays open, the handle holds none, and once
// the call works again so does the handle.
TEST_P(FailingCall, RequestFailsCleanlyAndTheHandleRecovers) {
  const ErrnoCase &c = GetParam();
  open_with_port_text(std::to_string(listener_.port));
  int &fail = c.socket_fails ? hooks::state().socket_fail_errno : hooks::state().connect_fail_errno;

  fail = c.err;
  expect_refused(fixtures::open_fd_count());
  EXPECT_EQ(hooks::state().socket_calls, 1);
  EXPECT_EQ(hooks::state().connect_calls, c.socket_fails ? 0 : 1);

  fail = 0;
  const int first = get_fd_and_accept();
  fail = c.err;
  expect_refused(fixtures::open_fd_count());
  EXPECT_TRUE(fixtures::fd_is_open(first)) << "the caller's descriptor was closed";

  fail = 0;
  const int again = get_fd_and_accept();
  EXPECT_EQ(port_->fd, again);
  close(first);
}

INSTANTIATE_TEST_SUITE_P(Errnos, FailingCall,
                         ::testing::Values(ErrnoCase{true, EMFILE, "SocketEMFILE"},
                                           ErrnoCase{true, ENFILE, "SocketENFILE"},
                                           ErrnoCase{true, EACCES, "SocketEACCES"},
                                           ErrnoCase{true, ENOBUFS, "SocketENOBUFS"},
                                           ErrnoCase{false, ECONNREFUSED, "ConnectECONNREFUSED"},
                                           ErrnoCase{false, ETIMEDOUT, "ConnectETIMEDOUT"},
                                           ErrnoCase{false, EINTR, "ConnectEINTR"},
                                           ErrnoCase{false, ENETUNREACH, "ConnectENETUNREACH"},
                                           ErrnoCase{false, EADDRNOTAVAIL, "ConnectEADDRNOTAVAIL"}),
                         [](const ::testing::TestParamInfo<ErrnoCase> &c) { return c.param.what; });

// The listener goes away while the application holds a connection, and
// then for good: the held connection sees the end, new requests fail, and
// cleanup closes only what the handle holds.
TEST_F(ChannelFaults, ListenerClosing) {
  open_with_port_text(std::to_string(listener_.port));
  const int fd = ju_serial_get_fd(port_, nullptr);
  ASSERT_GE(fd, 0);
  const int peer = listener_.accept_one();
  ASSERT_GE(peer, 0);
  close(peer);  // the port manager drops the client
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char byte = 0;
  EXPECT_EQ(read(fd, &byte, 1), 0) << "the dropped connection does not end";

  close(listener_.fd);  // and stops listening
  listener_.fd = -1;
  --fds_;
  expect_refused(fixtures::open_fd_count());
  EXPECT_TRUE(fixtures::fd_is_open(fd)) << "the earlier descriptor is the caller's";
  const int fds = fixtures::open_fd_count();
  ju_serial_cleanup(port_);
  port_ = nullptr;
  EXPECT_EQ(fixtures::open_fd_count(), fds) << "cleanup closed a descriptor it did not hold";
  close(fd);
}

// A listener that never accepts: the kernel completes the connections on
// its own, each request still gives a new descriptor, and nothing leaks.
TEST_F(ChannelFaults, ConnectionsThatAreNeverAccepted) {
  open_with_port_text(std::to_string(listener_.port));
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    const int fd = ju_serial_get_fd(port_, nullptr);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  held.pop_back();  // the handle's own
  for (int fd : held) {
    close(fd);
  }
}

// Every shape of listener-port text: the library connects to exactly the
// port the text names (strtol rules, 1 to 65535), or makes no socket at all.
// connect() is failed before it reaches the kernel, so nothing on this
// machine is contacted.
TEST_F(ChannelFaults, ListenerPortTextShapes) {
  const std::string texts[] = {"",
                               " ",
                               "\t\n",
                               "0",
                               "00000",
                               "-0",
                               "+0",
                               "-1",
                               "-65535",
                               "1",
                               "65535",
                               "65536",
                               "65616",  // 80 beyond the last port: not port 80
                               "4294967297",
                               "18446744073709551617",
                               "99999999999999999999999999999999",
                               "-99999999999999999999999999999999",
                               "000000000000000000000000000000080",
                               "80",
                               "  80",
                               "\t\v\f\r 80",
                               "+80",
                               "++80",
                               "+-80",
                               "- 80",
                               "80 ",
                               "80abc",
                               "80.5",
                               "8e1",
                               "0x50",
                               "0b1",
                               "abc",
                               "%s%n%x",
                               "\xff\xfe",
                               "\xd9\xa8",  // an Arabic-Indic digit: not a digit
                               "٨٠",
                               std::string(4096, '9'),
                               std::string(4096, ' ') + "80",
                               "1" + std::string(4096, '0')};
  for (const std::string &text : texts) {
    SCOPED_TRACE("listener port text '" + text.substr(0, 40) + "'");
    open_with_port_text(text);
    const int want = model::listener_port(text);
    EXPECT_EQ(get_tcp_listener_port(port_), want);
    hooks::state().socket_calls = 0;
    hooks::state().connect_calls = 0;
    hooks::state().last_connect_port = -1;
    hooks::state().connect_fail_errno = ECONNREFUSED;
    expect_refused(fixtures::open_fd_count());
    hooks::state().connect_fail_errno = 0;
    if (want == -1) {
      EXPECT_EQ(hooks::state().socket_calls, 0) << "a socket was made without a port";
    } else {
      EXPECT_EQ(hooks::state().connect_calls, 1);
      EXPECT_EQ(hooks::state().last_connect_port, want);
      EXPECT_EQ(hooks::state().last_connect_addr, 0x7f000001u);
    }
  }
  // The leading-digits rule for real, against a live listener.
  const std::string port = std::to_string(listener_.port);
  for (const std::string &text :
       {port, " " + port + "junk", "+" + port + ".0", "0000" + port, "\t" + port + " 7"}) {
    SCOPED_TRACE(text);
    open_with_port_text(text);
    EXPECT_EQ(get_tcp_listener_port(port_), listener_.port);
    get_fd_and_accept();
  }
}

}  // namespace
