// The C++ interface over the real library: ownership of descriptors across
// requests, moves, error codes, and the settings defaults against what a
// fresh handle syncs.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fixtures.h"
#include "hooks.h"
#include "juserialport.hpp"
#include "pm_fixture.h"
#include "velmo.h"

extern "C" int cpp_without_exceptions_check(void);

// Every close() of the process, the library's included: a close of a number
// that is not open (a double close) is counted.
namespace {
std::atomic<int> g_bad_closes{0};
}  // namespace

extern "C" int close(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "close"));
  const int result = real(fd);
  if (result != 0 && errno == EBADF) {
    ++g_bad_closes;
  }
  return result;
}

namespace {

using juserial::BorrowedFd;
using juserial::Errc;
using juserial::FdRequest;
using juserial::OwnedFd;
using juserial::Port;
using juserial::Settings;

// ---- What the types allow, checked by the compiler ----------------------

template <typename T, typename = void>
struct has_close : std::false_type {};
template <typename T>
struct has_close<T, std::void_t<decltype(std::declval<T &>().close())>> : std::true_type {};
template <typename T, typename = void>
struct has_release : std::false_type {};
template <typename T>
struct has_release<T, std::void_t<decltype(std::declval<T &>().release())>> : std::true_type {};
template <typename T, typename = void>
struct has_reset : std::false_type {};
template <typename T>
struct has_reset<T, std::void_t<decltype(std::declval<T &>().reset())>> : std::true_type {};

static_assert(!std::is_copy_constructible_v<Port> && !std::is_copy_assignable_v<Port>);
static_assert(std::is_nothrow_move_constructible_v<Port> &&
              std::is_nothrow_move_assignable_v<Port>);
static_assert(!std::is_copy_constructible_v<OwnedFd> && !std::is_copy_assignable_v<OwnedFd>);
static_assert(std::is_nothrow_move_constructible_v<OwnedFd> &&
              std::is_nothrow_move_assignable_v<OwnedFd>);
static_assert(!has_close<BorrowedFd>::value && !has_release<BorrowedFd>::value &&
                  !has_reset<BorrowedFd>::value,
              "a borrowed descriptor offers no way to close or release it");
static_assert(has_release<OwnedFd>::value && has_reset<OwnedFd>::value);
static_assert(std::is_trivially_destructible_v<BorrowedFd>, "a view closes nothing at its end");
// Only a port makes descriptors: neither type is made from a bare number,
// and a view never becomes an owner.
static_assert(!std::is_constructible_v<BorrowedFd, int> && !std::is_constructible_v<OwnedFd, int>);
static_assert(!std::is_constructible_v<OwnedFd, BorrowedFd>);
static_assert(noexcept(Port::open(0, std::declval<std::error_code &>()))
                  &&noexcept(std::declval<Port &>().apply(Settings{})) &&noexcept(
                      std::declval<Port &>().request_fd(std::declval<std::error_code &>())));
static_assert(std::is_same_v<std::underlying_type_t<juserial::Mode>, int> &&
              std::is_same_v<std::underlying_type_t<juserial::Parity>, int>);
static_assert(std::is_error_code_enum_v<Errc>);

// ---- Error codes and messages ---------------------------------------------

struct CodeCase {
  Errc code;
  const char *message;
};

TEST(CppErrors, CategoryCarriesTheLibrarysCodesAndTexts) {
  const CodeCase cases[] = {
      {Errc::ok, "JUSerial operation successful"},
      {Errc::read_timeout, "JUSerial read timeout"},
      {Errc::config_error, "JUSerial configuration error"},
      {Errc::transport_error, "JUSerial transport error"},
      {Errc::callback_error, "JUSerial callback error"},
      {Errc::not_initialized, "JUSerial is not initialized"},
      {static_cast<Errc>(-19), "JUSerial unspecified error"},
  };
  for (const CodeCase &c : cases) {
    const std::error_code ec = c.code;
    EXPECT_EQ(ec.category(), juserial::error_category());
    EXPECT_STREQ(ec.category().name(), "JUSerialError");
    EXPECT_EQ(ec.message(), c.message) << "code " << ec.value();
    EXPECT_EQ(ec.message(), internal_errno2str(ec.value()));
  }
  EXPECT_NE(std::error_code(Errc::config_error), std::error_code(10, std::generic_category()));
}

TEST(CppErrors, BuildsAndRunsWithoutExceptionsOrRtti) {
  hooks::reset();
  velmo_sim_reset();
  EXPECT_EQ(cpp_without_exceptions_check(), JU_SERIAL_RESULT_NOT_INITIALIZED);
}

// What each failing call reports, from the real library.
class CppFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks::reset();
    velmo_sim_reset();
  }
  void TearDown() override { velmo_sim_reset(); }
  fixtures::Pty pty_;
};

TEST_F(CppFailures, EachCallReportsTheLibrarysError) {
  std::error_code ec;
  // No terminal device and no port manager: the open fails.
  Port none = Port::open(0, ec);
  EXPECT_FALSE(none);
  EXPECT_EQ(ec, Errc::not_initialized);
  EXPECT_EQ(ec.message(), "JUSerial is not initialized");

  // An empty port answers without calling the library.
  EXPECT_EQ(none.apply(Settings{}), Errc::not_initialized);
  ec.clear();
  FdRequest request = none.request_fd(ec);
  EXPECT_EQ(ec, Errc::not_initialized);
  EXPECT_FALSE(request.fd);
  EXPECT_FALSE(request.earlier);

  // The device refuses the attributes: a configuration error, and the port
  // stays usable.
  hooks::state().tty_path = pty_.slave_path;
  Port direct = Port::open(0, ec);
  ASSERT_FALSE(ec);
  hooks::state().tcsetattr_fail_errno = EIO;
  ec = direct.apply(Settings{});
  EXPECT_EQ(ec, Errc::config_error);
  EXPECT_EQ(ec.message(), "JUSerial configuration error");
  hooks::state().tcsetattr_fail_errno = 0;
  EXPECT_FALSE(direct.apply(Settings{}));

  // Under the port manager with nothing listening: the request fails.
  pm::populate();
  velmo_sim_put(pm::kListenerPortKey, std::to_string(fixtures::unused_port()).c_str());
  Port manager = Port::open(0, ec);
  ASSERT_FALSE(ec);
  request = manager.request_fd(ec);
  EXPECT_EQ(ec, Errc::not_initialized);
  EXPECT_FALSE(request.fd);
  EXPECT_FALSE(request.earlier);
}

// ---- Settings: the defaults are what a fresh handle syncs -----------------

// The writes one sync makes (port manager), or the record it applies
// (direct), as text.
std::string what_a_sync_applies(bool through_cpp) {
  velmo_sim_clear_log();
  hooks::state().records.clear();
  std::string applied;
  if (through_cpp) {
    std::error_code ec;
    Port port = Port::open(0, ec);
    EXPECT_FALSE(ec);
    velmo_sim_clear_log();
    EXPECT_FALSE(port.apply(Settings{}));
  } else {
    JUSerialPort *port = ju_serial_init(0, nullptr);
    EXPECT_NE(port, nullptr);
    velmo_sim_clear_log();
    EXPECT_TRUE(ju_serial_sync_port_settings(port, nullptr));
    ju_serial_cleanup(port);
  }
  for (const auto &[name, value] : pm::logged_writes()) {
    applied += name + "=" + value + "\n";
  }
  for (const struct termios &t : hooks::state().records) {
    char buf[128];
    snprintf(buf, sizeof buf, "i%x o%x c%x l%x speed %u/%u", t.c_iflag, t.c_oflag, t.c_cflag,
             t.c_lflag, static_cast<unsigned>(cfgetispeed(&t)),
             static_cast<unsigned>(cfgetospeed(&t)));
    applied += buf;
    for (cc_t c : t.c_cc) {
      applied += " " + std::to_string(c);
    }
    applied += "\n";
  }
  return applied;
}

class CppDefaults : public ::testing::TestWithParam<bool> {};

TEST_P(CppDefaults, EqualWhatAFreshHandleSyncs) {
  const bool port_manager = GetParam();
  hooks::reset();
  velmo_sim_reset();
  fixtures::Pty pty;
  hooks::state().tty_path = pty.slave_path;
  if (port_manager) {
    pm::populate();
  }
  const std::string fresh = what_a_sync_applies(false);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(what_a_sync_applies(true), fresh);
  velmo_sim_reset();
}

INSTANTIATE_TEST_SUITE_P(BothBackends, CppDefaults, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "PortManager" : "Direct"; });

// ---- Ownership of descriptors across requests (port manager) ------------

// One request in a scripted sequence.
struct Step {
  bool succeeds;      // false: the connect is refused
  bool keep_earlier;  // keep what it hands over until the port's end
};

struct OwnershipCase {
  const char *name;
  std::vector<Step> steps;
};

void PrintTo(const OwnershipCase &c, std::ostream *os) { *os << c.name; }

class CppOwnership : public pm::PortManagerTest,
                     public ::testing::WithParamInterface<OwnershipCase> {};

TEST_P(CppOwnership, NothingLeaksNothingClosedTwice) {
  fixtures::Listener listener;
  pm::populate();
  velmo_sim_put(pm::kListenerPortKey, std::to_string(listener.port).c_str());
  const int fds_before = fixtures::open_fd_count();
  g_bad_closes = 0;
  {
    std::error_code ec;
    Port port = Port::open(0, ec);
    ASSERT_FALSE(ec);
    std::vector<OwnedFd> kept;
    int held = -1;  // the handle's descriptor, by the library's own rule
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
      const Step &step = GetParam().steps[i];
      SCOPED_TRACE("request " + std::to_string(i));
      hooks::state().connect_fail_errno = step.succeeds ? 0 : ECONNREFUSED;
      FdRequest request = port.request_fd(ec);
      EXPECT_EQ(static_cast<bool>(ec), !step.succeeds);
      EXPECT_EQ(static_cast<bool>(request.fd), step.succeeds);
      // What the handle held before is handed over, also by a failed request.
      EXPECT_EQ(request.earlier.get(), held);
      if (request.earlier) {
        EXPECT_NE(request.earlier.get(), request.fd.get());
        EXPECT_TRUE(fixtures::fd_is_open(request.earlier.get()));
        if (step.keep_earlier) {
          kept.push_back(std::move(request.earlier));
        }
      }
      held = request.fd.get();
      if (request.fd) {
        EXPECT_TRUE(fixtures::fd_is_open(held));
      }
    }
    for (const OwnedFd &fd : kept) {
      EXPECT_TRUE(fixtures::fd_is_open(fd.get())) << "a kept descriptor was closed";
    }
  }
  hooks::state().connect_fail_errno = 0;
  EXPECT_EQ(fixtures::open_fd_count(), fds_before) << "a descriptor leaked";
  EXPECT_EQ(g_bad_closes.load(), 0) << "a descriptor was closed twice";
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CppOwnership,
    ::testing::Values(
        OwnershipCase{"One", {{true, false}}},
        OwnershipCase{"ThreeDroppingEach", {{true, false}, {true, false}, {true, false}}},
        OwnershipCase{"ThreeKeepingEach", {{true, true}, {true, true}, {true, true}}},
        OwnershipCase{"FailureAfterSuccessHandsOver", {{true, false}, {false, true}}},
        OwnershipCase{"FailureThenSuccess", {{false, false}, {true, false}, {true, true}}},
        OwnershipCase{"AlternatingFailures",
                      {{true, true}, {false, false}, {true, false}, {false, true}, {true, true}}}),
    [](const auto &p) { return std::string(p.param.name); });

// The direct backend returns the same descriptor every time: it stays the
// handle's, and nothing is handed over.
TEST(CppDirect, SameDescriptorEveryTimeNothingHandedOver) {
  hooks::reset();
  velmo_sim_reset();
  fixtures::Pty pty;
  hooks::state().tty_path = pty.slave_path;
  const int fds_before = fixtures::open_fd_count();
  g_bad_closes = 0;
  int fd = -1;
  {
    std::error_code ec;
    Port port = Port::open(0, ec);
    ASSERT_FALSE(ec);
    for (int i = 0; i < 3; ++i) {
      FdRequest request = port.request_fd(ec);
      ASSERT_FALSE(ec);
      EXPECT_FALSE(request.earlier);
      EXPECT_TRUE(fd == -1 || fd == request.fd.get());
      fd = request.fd.get();
    }
    EXPECT_TRUE(fixtures::fd_is_open(fd));
  }
  EXPECT_FALSE(fixtures::fd_is_open(fd)) << "the port's end closes its descriptor";
  EXPECT_EQ(fixtures::open_fd_count(), fds_before);
  EXPECT_EQ(g_bad_closes.load(), 0);
}

// ---- Moves ------------------------------------------------------------------

class CppMoves : public pm::PortManagerTest {
 protected:
  void SetUp() override {
    PortManagerTest::SetUp();
    pm::populate();
    velmo_sim_put(pm::kListenerPortKey, std::to_string(listener_.port).c_str());
    g_bad_closes = 0;
  }
  // An open port that holds a connection; its number in `fd`.
  Port connected(int &fd) {
    std::error_code ec;
    Port port = Port::open(0, ec);
    EXPECT_FALSE(ec);
    fd = port.request_fd(ec).fd.get();
    EXPECT_GE(fd, 0);
    return port;
  }
  fixtures::Listener listener_;
};

TEST_F(CppMoves, PortsHandOverTheirHandleAndCleanUpOnce) {
  const int fds_before = fixtures::open_fd_count();
  {
    int a_fd = -1;
    int b_fd = -1;
    Port a = connected(a_fd);
    Port b = connected(b_fd);

    Port c(std::move(a));  // construction: a is empty, c works on a's handle
    EXPECT_FALSE(a);       // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(a.apply(Settings{}), Errc::not_initialized);
    std::error_code ec;
    FdRequest request = c.request_fd(ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(request.earlier.get(), a_fd) << "the moved port forgot which descriptor it held";
    request.earlier.reset();
    a_fd = request.fd.get();

    c = std::move(b);  // assignment: c's old handle is cleaned up at once
    EXPECT_FALSE(fixtures::fd_is_open(a_fd));
    EXPECT_TRUE(fixtures::fd_is_open(b_fd));
    EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)

    Port &self = c;
    c = std::move(self);  // self-assignment keeps the handle
    EXPECT_TRUE(c);
    EXPECT_TRUE(fixtures::fd_is_open(b_fd));
  }
  EXPECT_EQ(fixtures::open_fd_count(), fds_before);
  EXPECT_EQ(g_bad_closes.load(), 0);
}

TEST_F(CppMoves, OwnedDescriptorsMoveResetAndRelease) {
  const int fds_before = fixtures::open_fd_count();
  int fd = -1;
  Port port = connected(fd);
  std::error_code ec;
  OwnedFd first = port.request_fd(ec).earlier;  // the first connection, now the caller's
  ASSERT_EQ(first.get(), fd);

  OwnedFd moved(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.get(), fd);
  OwnedFd target = port.request_fd(ec).earlier;  // the second connection
  const int second = target.get();
  target = std::move(moved);  // closes the second, takes the first
  EXPECT_FALSE(fixtures::fd_is_open(second));
  EXPECT_EQ(target.get(), fd);

  const int released = target.release();
  EXPECT_FALSE(target);
  target.reset();  // empty: closes nothing
  EXPECT_TRUE(fixtures::fd_is_open(released));
  ::close(released);

  port = Port();
  EXPECT_EQ(fixtures::open_fd_count(), fds_before);
  EXPECT_EQ(g_bad_closes.load(), 0);
}

// ---- Threads ----------------------------------------------------------------

// apply() on one thread while another makes the descriptor requests, as the
// header allows: the port's own record of its descriptor is the requester's.
TEST_F(CppMoves, ApplyAndRequestsOnTwoThreads) {
  int fd = -1;
  Port port = connected(fd);
  const int fds_before = fixtures::open_fd_count();
  std::atomic<bool> applied_ok{true};
  std::thread applier([&] {
    Settings settings;
    for (int i = 0; i < 20; ++i) {
      settings.baudrate = i % 2 ? 19200 : 115200;
      applied_ok = applied_ok && !port.apply(settings);
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::error_code ec;
    FdRequest request = port.request_fd(ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(request.earlier);
    const int peer = listener_.accept_one();  // keeps the listener's backlog short
    EXPECT_GE(peer, 0);
    ::close(peer);
  }
  applier.join();
  EXPECT_TRUE(applied_ok);
  EXPECT_EQ(fixtures::open_fd_count(), fds_before) << "each request's earlier one is closed";
}

// ---- Replacing a live connection ---------------------------------------------

namespace reconnect {

// Serves one client at a time on listener, as the port manager does: a
// client that comes while another is connected gets the refusal and end of
// file. It notices a client leaving only every notice_ms, as a busy port
// manager may, so a new request right after the shutdown is turned away;
// with let_go false it never notices. Each taken client gets "hello N".
class OneClientServer {
 public:
  OneClientServer(const fixtures::Listener &listener, int notice_ms, bool let_go)
      : thread_([this, &listener, notice_ms, let_go] { serve(listener, notice_ms, let_go); }) {}
  OneClientServer(const OneClientServer &) = delete;
  OneClientServer &operator=(const OneClientServer &) = delete;
  ~OneClientServer() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<int> refused{0};
  std::atomic<int> taken{0};
  std::string received;  // from the current client, read after the stop
  std::mutex lock;

 private:
  void serve(const fixtures::Listener &listener, int notice_ms, bool let_go) {
    int current = -1;
    auto last_check = std::chrono::steady_clock::now();
    while (!stop_) {
      const int client = listener.accept_one(5);
      if (client >= 0 && current >= 0) {
        ++refused;  // counted before the client can see it
        (void)!::write(client, "Port already in use\r\n", 21);
        ::close(client);
      } else if (client >= 0) {
        current = client;
        const std::string hello = "hello " + std::to_string(++taken);
        (void)!::write(current, hello.data(), hello.size());
      }
      if (current < 0 ||
          std::chrono::steady_clock::now() - last_check < std::chrono::milliseconds(notice_ms)) {
        continue;
      }
      last_check = std::chrono::steady_clock::now();
      char buf[256];
      ssize_t n;
      std::lock_guard<std::mutex> hold(lock);
      while ((n = ::recv(current, buf, sizeof buf, MSG_DONTWAIT)) > 0) received.append(buf, n);
      if (n == 0 && let_go) {
        ::close(current);
        current = -1;
        received.clear();
      }
    }
    if (current >= 0) ::close(current);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The port manager and listener of CppMoves.
class CppReconnect : public CppMoves {
 protected:
  void SetUp() override {
    CppMoves::SetUp();
    fds_before_ = fixtures::open_fd_count();
  }
  // Every connection reconnect replaced or gave up on is closed, once.
  void TearDown() override {
    EXPECT_EQ(fixtures::open_fd_count(), fds_before_) << "a replaced connection was left open";
    EXPECT_EQ(g_bad_closes.load(), 0);
    CppMoves::TearDown();
  }
  int fds_before_ = 0;
};

// The second connection is turned away while the server has not yet seen
// the first one leave; reconnect asks again until it is taken, and closes
// every connection it replaced.
TEST_F(CppReconnect, ShutsTheLiveConnectionDownAndRetriesTheRefusal) {
  {
    OneClientServer server(listener_, 150, true);
    std::error_code ec;
    Port port = Port::open(0, ec);
    ASSERT_FALSE(ec);
    FdRequest first = port.request_fd(ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(fixtures::read_n(first.fd.get(), 7), "hello 1");

    FdRequest second = port.reconnect(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(second.earlier);
    EXPECT_GE(server.refused.load(), 1) << "the server took the new client at once";
    EXPECT_EQ(fixtures::read_n(second.fd.get(), 7), "hello 2") << "not the taken connection";
    ASSERT_TRUE(fixtures::write_all(second.fd.get(), "data"));
    usleep(300000);  // the server reads its client now and then
    std::lock_guard<std::mutex> hold(server.lock);
    EXPECT_EQ(server.received, "data");
  }
}

// A server that never lets the first client go: every attempt is turned
// away, and reconnect gives up after its attempts with nothing left open.
TEST_F(CppReconnect, GivesUpWhenEveryAttemptIsTurnedAway) {
  {
    OneClientServer server(listener_, 10, false);
    std::error_code ec;
    Port port = Port::open(0, ec);
    ASSERT_FALSE(ec);
    ASSERT_FALSE(port.request_fd(ec).fd.get() < 0);
    FdRequest request = port.reconnect(ec, 3, 20);
    EXPECT_EQ(ec, Errc::not_initialized);
    EXPECT_FALSE(request.fd);
    EXPECT_EQ(server.refused.load(), 3);
  }
}

// The direct backend has one descriptor: reconnect gives it back, open and
// the handle's, without waiting.
TEST(CppReconnectDirect, GivesTheSameDescriptorBack) {
  hooks::reset();
  velmo_sim_reset();
  fixtures::Pty pty;
  hooks::state().tty_path = pty.slave_path;
  g_bad_closes = 0;
  std::error_code ec;
  Port port = Port::open(0, ec);
  ASSERT_FALSE(ec);
  const int fd = port.request_fd(ec).fd.get();
  const auto started = std::chrono::steady_clock::now();
  FdRequest request = port.reconnect(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(40));
  ASSERT_FALSE(ec);
  EXPECT_EQ(request.fd.get(), fd);
  EXPECT_FALSE(request.earlier);
  ASSERT_TRUE(fixtures::write_all(pty.master, "x\n"));  // a line: nothing made it raw
  EXPECT_EQ(fixtures::read_n(fd, 2), "x\n") << "the descriptor no longer reads the line";
  EXPECT_EQ(g_bad_closes.load(), 0);
}

}  // namespace reconnect

}  // namespace
