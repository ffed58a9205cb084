// The direct path for real: the library opens "/dev/ttyS1" itself, inside a
// private mount namespace where that path is a pty of the test (the host's
// /dev is not touched). The test reads the attributes back through the
// pty's master and exchanges data with the library's descriptor.
#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "peers.h"

namespace {

constexpr int kNoNamespace = 77;

struct DirectCase {
  const char *name;
  unsigned baud;
  int data_bits;
  int stop_bits;
  int parity;  // JUSerialParity
  speed_t speed;
  bool cstopb, parodd, cmspar;
};

// A pty forces CS8 and clears PARENB, so neither is checked here; speed,
// CSTOPB, PARODD and CMSPAR are kept and show what the library applied.
const DirectCase kCases[] = {
    {"odd_19200_2", 19200, 8, 2, 2, B19200, true, true, false},
    {"mark_460800", 460800, 7, 1, 3, B460800, false, true, true},
    {"space_1200_2", 1200, 8, 2, 4, B1200, true, false, true},
    {"even_unknown_rate", 110, 8, 1, 1, B9600, false, false, false},
    {"none_115200_odd_stop_value", 115200, 5, 3, 0, B115200, false, false, false},
};

void PrintTo(const DirectCase &c, std::ostream *os) { *os << c.name; }

class DirectE2E : public ::testing::TestWithParam<DirectCase> {};

TEST_P(DirectE2E, AttributesAndDataThroughTheRealDevicePath) {
  const DirectCase &c = GetParam();
  fixtures::Pty pty;
  ASSERT_GE(pty.master, 0);
  e2e::Child peer;
  std::vector<std::string> argv = {WITH_TTYS1, pty.slave_path};
  for (const std::string &word : e2e::program(DIRECT_PEER)) argv.push_back(word);
  for (const unsigned value :
       {c.baud, static_cast<unsigned>(c.data_bits), static_cast<unsigned>(c.stop_bits),
        static_cast<unsigned>(c.parity)}) {
    argv.push_back(std::to_string(value));
  }
  ASSERT_TRUE(peer.start(argv));
  if (!peer.wait_for_output("synced\n")) {
    const int status = peer.finish();
    if (status == kNoNamespace) GTEST_SKIP() << peer.err_text;
    FAIL() << "exit " << status << ": " << peer.err_text;
  }
  struct termios t;
  ASSERT_EQ(tcgetattr(pty.master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(cfgetispeed(&t), c.speed);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
  EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
  if (!e2e::under_emulator()) {  // qemu-arm drops CMSPAR on its way to the kernel
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.cmspar);
  }
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";

  const std::string bytes = e2e::all_bytes();
  EXPECT_EQ(e2e::to_hex(e2e::read_n(pty.master, bytes.size())), e2e::to_hex(bytes));
  ASSERT_TRUE(e2e::write_all(pty.master, std::string(bytes.rbegin(), bytes.rend())));
  EXPECT_EQ(peer.finish(), 0) << peer.err_text;
  EXPECT_NE(peer.out_text.find("ok\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Settings, DirectE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DirectCase> &p) {
                           return std::string(p.param.name);
                         });

}  // namespace
