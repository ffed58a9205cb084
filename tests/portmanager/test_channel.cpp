/*
 * Requests data descriptors through the port-manager backend and checks the loopback TCP
 * connection behind them. The tests settle the listener port text in the simulated parameter
 * service before they open the handle, because the binding reads it at open. The handle remembers
 * the latest descriptor in port_->fd and cleanup closes that one; an earlier one stays the
 * caller's to close.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixtures.h"
#include "pm_fixture.h"
#include "refusal.h"

namespace pm {
namespace {

class Channel : public PortManagerTest {
 protected:
  void open_with_port_text(const std::string &text) {
    velmo_sim_reset();
    populate();
    velmo_sim_put(kListenerPortKey, text.c_str());
    open_port();
  }
  void expect_no_descriptor(int fds_before) { refusal::expect_get_fd_refused(port_, fds_before); }
  fixtures::Listener listener_;
};

TEST_F(Channel, DataBothWaysOverLoopback) {
  open_with_port_text(std::to_string(listener_.port));
  const int fd = ju_serial_get_fd(port_, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(port_->fd, fd);
  const int peer = listener_.accept_one();
  ASSERT_GE(peer, 0);

  int keepalive = 0;
  socklen_t len = sizeof keepalive;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
  EXPECT_EQ(keepalive, 1);
  sockaddr_in remote{};
  len = sizeof remote;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &len), 0);
  EXPECT_EQ(remote.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(remote.sin_port), listener_.port);

  // Every byte value goes both ways, so one altered in transit, such as 0x00, 0x0A or 0xFF, would
  // show.
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  ASSERT_TRUE(fixtures::write_all(fd, all));
  EXPECT_EQ(fixtures::read_n(peer, all.size()), all);
  ASSERT_TRUE(fixtures::write_all(peer, all));
  EXPECT_EQ(fixtures::read_n(fd, all.size()), all);
  close(peer);
}

TEST_F(Channel, EachRequestIsANewConnectionAndCleanupClosesTheLast) {
  open_with_port_text(std::to_string(listener_.port));
  const int first = ju_serial_get_fd(port_, nullptr);
  const int second = ju_serial_get_fd(port_, nullptr);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Both connections are open at once, so their numbers must differ; closing the first on the
  // second request could hand out the same number again.
  EXPECT_NE(first, second);
  EXPECT_EQ(port_->fd, second);
  const int peer1 = listener_.accept_one();
  const int peer2 = listener_.accept_one();
  EXPECT_GE(peer1, 0);
  EXPECT_GE(peer2, 0);
  ju_serial_cleanup(port_);
  port_ = nullptr;
  EXPECT_FALSE(fixtures::fd_is_open(second));
  EXPECT_TRUE(fixtures::fd_is_open(first)) << "the caller's earlier descriptor was closed";
  close(first);
  close(peer1);
  close(peer2);
}

// After a failed request errno says why: the connect's error, or no
// address to connect to.
TEST_F(Channel, NothingListening) {
  open_with_port_text(std::to_string(fixtures::unused_port()));
  expect_no_descriptor(fixtures::open_fd_count());
  // Cleared so that the value checked below comes from this request.
  errno = 0;
  EXPECT_EQ(ju_serial_get_fd(port_, nullptr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(Channel, NoListenerPortKnown) {
  populate();
  velmo_sim_remove(kListenerPortKey);
  open_port();
  expect_no_descriptor(fixtures::open_fd_count());
  errno = 0;
  EXPECT_EQ(ju_serial_get_fd(port_, nullptr), -1);
  EXPECT_EQ(errno, EDESTADDRREQ);

  ju_serial_cleanup(port_);  // the binding stopped before row 19
  // Without the group text the binding ends at row 2, so row 19 has not even a name, and the
  // request must still be refused.
  velmo_sim_remove(kGroupKey);
  open_port();
  expect_no_descriptor(fixtures::open_fd_count());
}

}  // namespace
}  // namespace pm
