// Discarding pending input on the descriptors the library hands out, in
// both forms (ju_serial_discard_input and juserial::discard_input), on a
// real pty opened by the direct backend and a real loopback connection made
// by the port-manager backend.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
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
