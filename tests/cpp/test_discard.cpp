// Discarding pending input on the descriptors the library hands out, in
// both forms (ju_serial_discard_input and juserial::discard_input), and
// letting the line fall quiet (ju_serial_settle_input and
// juserial::settle_input), on a real pty opened by the direct backend and a
// real loopback connection made by the port-manager backend.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "fixtures.h"
#include "hooks.h"
#include "juserialport.hpp"
#include "pm_fixture.h"
#include "velmo.h"

namespace {

using juserial::Port;

int pending(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Waits until at least n bytes wait on fd.
bool wait_pending(int fd, int n) {
  for (int i = 0; i < 500; ++i) {
    if (pending(fd) >= n) return true;
    poll(nullptr, 0, 10);
  }
  return false;
}

bool discard(bool cpp, int fd) {
  return cpp ? !juserial::discard_input(fd) : ju_serial_discard_input(fd) == TRUE;
}

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The settle in one form: its result as an error code (the C form's errno in
// the generic category), and how long it took in *took.
std::error_code settle(bool cpp, int fd, int quiet_ms, int limit_ms, milliseconds *took) {
  const auto start = Clock::now();
  std::error_code ec =
      cpp ? juserial::settle_input(fd, milliseconds(quiet_ms), milliseconds(limit_ms))
      : ju_serial_settle_input(fd, static_cast<guint>(quiet_ms), static_cast<guint>(limit_ms))
          ? std::error_code()
          : std::error_code(errno, std::generic_category());
  *took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return ec;
}

// Writes one byte to fd every period until stopped, as a line with noise or
// a far end that keeps sending does.
struct Trickle {
  Trickle(int fd, milliseconds period)
      : thread([this, fd, period] {
          while (!stop) {
            (void)!write(fd, "n", 1);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Trickle() {
    stop = true;
    thread.join();
  }
  Trickle(const Trickle &) = delete;
  Trickle &operator=(const Trickle &) = delete;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// The port's descriptor and the far end of its line, on one backend.
struct Line {
  explicit Line(bool port_manager) {
    hooks::reset();
    velmo_sim_reset();
    if (port_manager) {
      pm::populate();
      velmo_sim_put(pm::kListenerPortKey, std::to_string(listener.port).c_str());
    } else {
      hooks::state().tty_path = pty.slave_path;
    }
    std::error_code ec;
    port = Port::open(0, ec);
    EXPECT_FALSE(ec);
    // Raw mode: a fresh pty holds its input back until a newline.
    if (!port_manager) {
      EXPECT_FALSE(port.apply(juserial::Settings{}));
    }
    request = port.request_fd(ec);
    EXPECT_FALSE(ec);
    fd = request.fd.get();
    far = port_manager ? listener.accept_one() : pty.master;
  }
  ~Line() {
    if (far != pty.master && far >= 0) close(far);
    velmo_sim_reset();
  }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  fixtures::Pty pty;
  fixtures::Listener listener;
  Port port;
  juserial::FdRequest request;
  int fd = -1;
  int far = -1;
};

// (port manager, C++ form)
class DiscardInput : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(DiscardInput, EmptiesWhatWaitsKeepsWhatComesAfterAndWhatWasWritten) {
  const auto [port_manager, cpp] = GetParam();
  Line line(port_manager);
  ASSERT_GE(line.fd, 0);
  ASSERT_GE(line.far, 0);
  const int flags = fcntl(line.fd, F_GETFL);
  // More than one read's worth, as a burst of late replies would be.
  const std::string late(3000, 'L');
  ASSERT_TRUE(fixtures::write_all(line.far, late));
  ASSERT_TRUE(wait_pending(line.fd, static_cast<int>(late.size()))) << pending(line.fd);

  // Requests written just before the discard are output: they still leave,
  // also the part that the far end has not taken in yet (more than a
  // terminal's input buffer holds).
  std::string requests;
  while (requests.size() < 8000) requests += "request " + std::to_string(requests.size()) + "\n";
  ASSERT_TRUE(fixtures::write_all(line.fd, requests));

  EXPECT_TRUE(discard(cpp, line.fd)) << g_strerror(errno);
  EXPECT_EQ(pending(line.fd), 0);
  EXPECT_TRUE(fixtures::read_n(line.far, requests.size()) == requests)
      << "the discard dropped output";
  EXPECT_EQ(fcntl(line.fd, F_GETFL), flags) << "the descriptor's flags changed";
  // With nothing waiting it returns at once and discards nothing to come.
  EXPECT_TRUE(discard(cpp, line.fd));
  ASSERT_TRUE(fixtures::write_all(line.far, "next"));
  EXPECT_EQ(fixtures::read_n(line.fd, 4), "next");
}

INSTANTIATE_TEST_SUITE_P(BothBackendsBothForms, DiscardInput,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto &p) {
                           return std::string(std::get<0>(p.param) ? "PortManager" : "Direct") +
                                  (std::get<1>(p.param) ? "Cpp" : "C");
                         });

// (port manager, C++ form)
class SettleInput : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// What waits at the call and a late reply that comes within the quiet time
// are both discarded; the call returns once nothing has come for the quiet
// time, and what comes after it is kept.
TEST_P(SettleInput, DiscardsUntilTheLineIsQuietForTheQuietTime) {
  const auto [port_manager, cpp] = GetParam();
  Line line(port_manager);
  ASSERT_GE(line.far, 0);
  const int flags = fcntl(line.fd, F_GETFL);
  ASSERT_TRUE(fixtures::write_all(line.far, std::string(3000, 'E')));
  ASSERT_TRUE(wait_pending(line.fd, 3000));
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(100));
    (void)fixtures::write_all(line.far, "late");
  });
  milliseconds took{};
  const std::error_code ec = settle(cpp, line.fd, 200, 5000, &took);
  late.join();
  EXPECT_FALSE(ec) << ec.message();
  // Quiet from about 100 ms on: done about 300 ms after the call, not at 200
  // (the thread started a moment before the call).
  EXPECT_GE(took.count(), 280);
  EXPECT_LT(took.count(), 2000);
  EXPECT_EQ(pending(line.fd), 0) << "the late reply was left";
  EXPECT_EQ(fcntl(line.fd, F_GETFL), flags) << "the descriptor's flags changed";
  ASSERT_TRUE(fixtures::write_all(line.far, "next"));
  EXPECT_EQ(fixtures::read_n(line.fd, 4), "next");
}

TEST_P(SettleInput, LineThatNeverFallsQuietEndsAtTheLimit) {
  const auto [port_manager, cpp] = GetParam();
  Line line(port_manager);
  ASSERT_GE(line.far, 0);
  milliseconds took{};
  std::error_code ec;
  {
    Trickle trickle(line.far, milliseconds(20));
    ec = settle(cpp, line.fd, 200, 600, &took);
  }
  EXPECT_EQ(ec, std::errc::timed_out) << ec.message();
  EXPECT_GE(took.count(), 600);
  EXPECT_LT(took.count(), 2500);
}

// The end of the port manager's connection is no failure: nothing more can
// arrive, and the call does not wait out its quiet time for it. A terminal
// whose far end has hung up fails at once, as tcflush() does (EIO).
TEST_P(SettleInput, FarEndGoneEndsItAtOnce) {
  const auto [port_manager, cpp] = GetParam();
  Line line(port_manager);
  ASSERT_GE(line.far, 0);
  ASSERT_TRUE(fixtures::write_all(line.far, "late"));
  ASSERT_TRUE(wait_pending(line.fd, 4));
  close(line.far);
  if (!port_manager) line.pty.master = -1;
  line.far = -1;
  milliseconds took{};
  const std::error_code ec = settle(cpp, line.fd, 5000, 10000, &took);
  EXPECT_EQ(ec, port_manager ? std::error_code() : std::make_error_code(std::errc::io_error))
      << ec.message();
  EXPECT_LT(took.count(), 2500);
}

INSTANTIATE_TEST_SUITE_P(BothBackendsBothForms, SettleInput,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto &p) {
                           return std::string(std::get<0>(p.param) ? "PortManager" : "Direct") +
                                  (std::get<1>(p.param) ? "Cpp" : "C");
                         });

TEST(SettleInputFails, NeitherTerminalNorSocketOrClosedFailsAtOnce) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  errno = 0;
  EXPECT_FALSE(ju_serial_settle_input(pipe_fds[0], 1000, 5000));
  EXPECT_EQ(errno, ENOTSOCK);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  milliseconds took{};
  for (const bool cpp : {false, true}) {
    EXPECT_EQ(settle(cpp, pipe_fds[0], 1000, 5000, &took), std::errc::bad_file_descriptor);
    EXPECT_LT(took.count(), 500);
  }
}

// The C++ form clamps what the C call cannot take: a negative quiet time is
// none (the discard), a negative limit gives up at once.
TEST(SettleInputFails, CppClampsDurations) {
  Line line(true);
  ASSERT_GE(line.far, 0);
  ASSERT_TRUE(fixtures::write_all(line.far, "late"));
  ASSERT_TRUE(wait_pending(line.fd, 4));
  EXPECT_FALSE(juserial::settle_input(line.fd, milliseconds(-5), milliseconds(1000)));
  EXPECT_EQ(pending(line.fd), 0);
  EXPECT_EQ(juserial::settle_input(line.fd, milliseconds(100), milliseconds(-1)),
            std::errc::timed_out);
  EXPECT_EQ(juserial::settle_input(line.fd, milliseconds(100), std::chrono::hours(24 * 365 * 1000)),
            std::error_code());
}

TEST(DiscardInputEnds, ConnectionClosedByThePortManagerIsNoFailure) {
  Line line(true);
  ASSERT_GE(line.far, 0);
  ASSERT_TRUE(fixtures::write_all(line.far, "late"));
  close(line.far);
  line.far = -1;
  ASSERT_TRUE(wait_pending(line.fd, 4));
  EXPECT_TRUE(ju_serial_discard_input(line.fd));
  char c = 0;
  EXPECT_EQ(read(line.fd, &c, 1), 0) << "the end of the connection was discarded too";
}

TEST(DiscardInputEnds, NeitherTerminalNorSocketFailsWithErrno) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  errno = 0;
  EXPECT_FALSE(ju_serial_discard_input(pipe_fds[0]));
  EXPECT_EQ(errno, ENOTSOCK);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_FALSE(ju_serial_discard_input(pipe_fds[0]));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(juserial::discard_input(pipe_fds[0]), std::errc::bad_file_descriptor);
}

}  // namespace
