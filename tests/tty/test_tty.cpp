/*
 * Exercises the direct backend from opening to cleanup, with the device path led to a pty,
 * /dev/null or a missing file. A test scripts the hooks, calls the library and then compares what
 * reached the hooks with what it expected. The attributes are judged by the record the library
 * passed, not by what the pty made of it. Tests that need a different device set the path before
 * ju_serial_init(), because that is when the device is opened.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "hooks.h"
#include "juserial-private.h"
#include "velmo.h"

namespace {

// The direct backend, with its "/dev/ttyS1" opened on a pty.
class Direct : public ::testing::Test {
 protected:
  // The order counts: hooks::reset() would undo the tty path, and ju_serial_init() opens whatever
  // path is set by then.
  void SetUp() override {
    hooks::reset();
    velmo_sim_reset();  // no port-manager group: the direct backend
    hooks::state().tty_path = pty_.slave_path;
    port_ = ju_serial_init(0, nullptr);
    ASSERT_NE(port_, nullptr);
  }
  void TearDown() override { ju_serial_cleanup(port_); }

  // The reference points into the hooks' vector, and the next sync may move its elements. A test
  // that syncs again and still needs the old record takes a copy.
  const struct termios &sync_and_record() {
    EXPECT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
    EXPECT_FALSE(hooks::state().records.empty());
    return hooks::state().records.back();
  }

  // A member, so it exists before SetUp() and outlives TearDown(): the handle is closed while its
  // pty is still there.
  fixtures::Pty pty_;
  JUSerialPort *port_ = nullptr;
};

TEST_F(Direct, OpensTheDeviceNonBlockingWithoutControllingIt) {
  EXPECT_EQ(hooks::state().tty_opens, 1);
  EXPECT_EQ(hooks::state().tty_open_flags, O_RDWR | O_NOCTTY | O_NONBLOCK);
  struct stat device {};
  struct stat held {};
  ASSERT_EQ(stat(pty_.slave_path.c_str(), &device), 0);
  ASSERT_EQ(fstat(port_->fd, &held), 0);
  // Equal device numbers show that the handle's descriptor is this pty's slave and not some other
  // file.
  EXPECT_EQ(held.st_rdev, device.st_rdev);
  EXPECT_TRUE(hooks::state().records.empty()) << "opening must set no attributes";
}

TEST_F(Direct, SameDescriptorEveryCall) {
  const int fd = ju_serial_get_fd(port_, nullptr);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ju_serial_get_fd(port_, nullptr), fd);
  // A sync must work on the open descriptor, not reopen the device.
  ju_serial_sync_port_settings(port_, nullptr);
  EXPECT_EQ(ju_serial_get_fd(port_, nullptr), fd);
}

// One row of settings and the record they should give. The settings are plain integers, so that a
// case can hold values outside the library's enums, such as parity 5 or -1.
struct LineCase {
  guint32 baud;
  gint32 databits;
  gint32 stopbits;
  gint32 parity;
  speed_t speed;
  tcflag_t flags;   // everything in c_cflag but the speed, CREAD and CLOCAL
  bool set = true;  // false: a fresh handle, nothing set
};

// Lets googletest describe a failing case in words in place of a dump of its bytes.
std::ostream &operator<<(std::ostream &os, const LineCase &c) {
  if (!c.set) {
    return os << "nothing set";
  }
  return os << c.baud << " baud, " << c.databits << " data, " << c.stopbits << " stop, parity "
            << c.parity;
}

// Inherits the fixture, so each case gets a pty and a handle of its own and no setting carries
// over.
class DirectLine : public Direct, public ::testing::WithParamInterface<LineCase> {};

// The whole record, byte for byte: nothing but what the settings ask for.
TEST_P(DirectLine, AppliesCompleteRecord) {
  const LineCase &c = GetParam();
  if (c.set) {
    ju_serial_set_baudrate(port_, c.baud, nullptr);
    ju_serial_set_databits(port_, c.databits, nullptr);
    ju_serial_set_stopbits(port_, c.stopbits, nullptr);
    ju_serial_set_parity(port_, static_cast<JUSerialParity>(c.parity), nullptr);
  }
  // This is the record as the library passed it, taken before the hook replaces CS7 and parity for
  // the pty.
  const struct termios &applied = sync_and_record();

  struct termios expected;
  // Zeroes the padding too, which the memcmp of the whole struct below would otherwise trip over.
  // It also leaves VMIN at 0.
  memset(&expected, 0, sizeof expected);
  cfsetospeed(&expected, c.speed);
  cfsetispeed(&expected, c.speed);
  // Added with |= because on Linux the speed set just above is kept in c_cflag as well.
  expected.c_cflag |= c.flags | CREAD | CLOCAL;
  // VTIME counts tenths of a second, so 50 stands for five seconds.
  expected.c_cc[VTIME] = 50;
  EXPECT_EQ(applied.c_cflag, expected.c_cflag);
  EXPECT_EQ(cfgetospeed(&applied), c.speed);
  EXPECT_EQ(cfgetispeed(&applied), c.speed);
  EXPECT_EQ(applied.c_iflag, 0u);
  EXPECT_EQ(applied.c_oflag, 0u);
  EXPECT_EQ(applied.c_lflag, 0u);
  EXPECT_EQ(applied.c_line, 0);
  EXPECT_EQ(memcmp(applied.c_cc, expected.c_cc, sizeof expected.c_cc), 0);
  // Catches what the checks above do not name, padding included; they come first so that a failure
  // points at a field.
  EXPECT_EQ(memcmp(&applied, &expected, sizeof expected), 0);
}

// CMSPAR turns odd parity into mark and even parity into space, so the two differ only in PARODD.
constexpr tcflag_t kEven = PARENB, kOdd = PARENB | PARODD, kMark = PARENB | PARODD | CMSPAR,
                   kSpace = PARENB | CMSPAR;

// What a handle applies before the application sets anything.
INSTANTIATE_TEST_SUITE_P(FreshHandle, DirectLine,
                         ::testing::Values(LineCase{0, 0, 0, 0, B9600, CS8, false}));

// The rates that have a speed constant of their own here; a rate outside this list belongs with
// the unlisted ones below.
INSTANTIATE_TEST_SUITE_P(
    Rates, DirectLine,
    ::testing::Values(LineCase{300, 8, 1, 0, B300, CS8}, LineCase{600, 8, 1, 0, B600, CS8},
                      LineCase{1200, 8, 1, 0, B1200, CS8}, LineCase{2400, 8, 1, 0, B2400, CS8},
                      LineCase{4800, 8, 1, 0, B4800, CS8}, LineCase{9600, 8, 1, 0, B9600, CS8},
                      LineCase{19200, 8, 1, 0, B19200, CS8}, LineCase{38400, 8, 1, 0, B38400, CS8},
                      LineCase{57600, 8, 1, 0, B57600, CS8},
                      LineCase{115200, 8, 1, 0, B115200, CS8},
                      LineCase{230400, 8, 1, 0, B230400, CS8},
                      LineCase{460800, 8, 1, 0, B460800, CS8}));

// Unlisted rates run at 9600 with no error.
INSTANTIATE_TEST_SUITE_P(UnlistedRates, DirectLine,
                         ::testing::Values(LineCase{0, 8, 1, 0, B9600, CS8},
                                           LineCase{110, 8, 1, 0, B9600, CS8},
                                           LineCase{9601, 8, 1, 0, B9600, CS8},
                                           LineCase{460801, 8, 1, 0, B9600, CS8},
                                           LineCase{921600, 8, 1, 0, B9600, CS8},
                                           LineCase{UINT32_MAX, 8, 1, 0, B9600, CS8}));

// Only 7 data bits give CS7 and only 2 stop bits give CSTOPB. Other values, zero and negative ones
// included, end at 8 data bits or one stop bit. The last case combines the options, to show that
// the flags do not disturb each other.
INSTANTIATE_TEST_SUITE_P(
    DataAndStopBits, DirectLine,
    ::testing::Values(LineCase{9600, 5, 1, 0, B9600, CS8}, LineCase{9600, 6, 1, 0, B9600, CS8},
                      LineCase{9600, 7, 1, 0, B9600, CS7}, LineCase{9600, 9, 1, 0, B9600, CS8},
                      LineCase{9600, -7, 1, 0, B9600, CS8}, LineCase{9600, 8, 0, 0, B9600, CS8},
                      LineCase{9600, 8, 2, 0, B9600, CS8 | CSTOPB},
                      LineCase{9600, 8, 3, 0, B9600, CS8},
                      LineCase{9600, 7, 2, 1, B9600, CS7 | CSTOPB | kEven}));

// The values 1 to 4 each have their flags; 5 and -1 lie outside the range and run without parity,
// just like 0.
INSTANTIATE_TEST_SUITE_P(Parities, DirectLine,
                         ::testing::Values(LineCase{115200, 8, 1, 0, B115200, CS8},
                                           LineCase{115200, 8, 1, 1, B115200, CS8 | kEven},
                                           LineCase{115200, 8, 1, 2, B115200, CS8 | kOdd},
                                           LineCase{115200, 8, 1, 3, B115200, CS8 | kMark},
                                           LineCase{115200, 8, 1, 4, B115200, CS8 | kSpace},
                                           LineCase{115200, 8, 1, 5, B115200, CS8},
                                           LineCase{115200, 8, 1, -1, B115200, CS8}));

TEST_F(Direct, PortManagerSettingsLeaveRecordUnchanged) {
  ju_serial_set_baudrate(port_, 19200, nullptr);
  ju_serial_set_parity(port_, JU_SERIAL_PARITY_MARK, nullptr);
  // A copy, as the loop syncs again and may move the recorded elements.
  const struct termios reference = sync_and_record();
  // Takes in values beyond the named modes, -1 and 77, since the direct backend has to accept them
  // without touching the line.
  const gint32 values[] = {1, 2, 3, 4, -1, 77};
  for (gint32 v : values) {
    ju_serial_set_portmode(port_, static_cast<JUSerialPortmode>(v), nullptr);
    ju_serial_set_bias(port_, v, nullptr);
    ju_serial_set_termination(port_, v, nullptr);
    EXPECT_TRUE(ju_serial_port_enable(port_, v, nullptr));
    // Stored as given, not reduced to 0 or 1: 77 stays 77.
    EXPECT_EQ(port_->port_enable, v);
    const struct termios &again = sync_and_record();
    EXPECT_EQ(memcmp(&again, &reference, sizeof reference), 0) << "value " << v;
  }
}

TEST_F(Direct, ChangingParityChangesOnlyParityFlags) {
  // Copies again: three syncs are compared, and a reference to the first would not survive the
  // later ones.
  const struct termios before = sync_and_record();
  const struct termios same = sync_and_record();
  EXPECT_EQ(memcmp(&before, &same, sizeof before), 0);
  ju_serial_set_parity(port_, JU_SERIAL_PARITY_SPACE, nullptr);
  struct termios after = sync_and_record();
  // XOR leaves just the bits that changed. Going from no parity to space sets PARENB and CMSPAR,
  // and PARODD must stay out of it.
  EXPECT_EQ(after.c_cflag ^ before.c_cflag, static_cast<tcflag_t>(PARENB | CMSPAR));
  // With the flags made equal, the comparison below covers the rest of the record.
  after.c_cflag = before.c_cflag;
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

// Unread input is discarded, and the flush comes right before the apply.
TEST_F(Direct, FlushesInputBeforeApplying) {
  // In the line mode a pty starts in, "stale" without a newline would not count as readable, and
  // the poll below would time out.
  ASSERT_TRUE(ju_serial_sync_port_settings(port_, nullptr));  // raw mode on the pty
  ASSERT_TRUE(fixtures::write_all(pty_.master, "stale"));
  pollfd input{port_->fd, POLLIN, 0};
  // Waits until the bytes have reached the slave side. Had they come after the flush, they would
  // survive it and the test would fail for the wrong reason.
  ASSERT_EQ(poll(&input, 1, 2000), 1) << "the input never arrived";
  // Drops the events of the first sync, so that the comparison sees the second one alone.
  hooks::state().events.clear();
  ASSERT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
  const std::vector<std::string> expected = {"tcflush:" + std::to_string(TCIFLUSH),
                                             "tcsetattr:" + std::to_string(TCSANOW)};
  EXPECT_EQ(hooks::state().events, expected);
  EXPECT_EQ(fixtures::read_n(port_->fd, 5, 100), "");
}

// Sends each byte value once in both directions. Newlines, XON and XOFF, the interrupt character
// and bytes above 127 would be changed or swallowed if some terminal processing were still on,
// which is why the sync comes first.
TEST_F(Direct, DataBothWays) {
  ASSERT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  const int fd = ju_serial_get_fd(port_, nullptr);
  ASSERT_TRUE(fixtures::write_all(fd, all));
  EXPECT_EQ(fixtures::read_n(pty_.master, all.size()), all);
  ASSERT_TRUE(fixtures::write_all(pty_.master, all));
  EXPECT_EQ(fixtures::read_n(fd, all.size()), all);
}

TEST_F(Direct, RefusedAttributesLogOnceAndReportConfigError) {
  // The hook fails the call itself, so the pty keeps its attributes.
  hooks::state().tcsetattr_fail_errno = EIO;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    GError *error = nullptr;
    EXPECT_FALSE(ju_serial_sync_port_settings(port_, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, g_quark_from_string("JUSerialError"));
    EXPECT_EQ(error->code, JU_SERIAL_RESULT_CONFIG_ERROR);
    EXPECT_STREQ(error->message, "JUSerial configuration error");
    g_error_free(error);
    // Lines pile up over the attempts, one for each: the second failure must be logged again, but
    // not twice.
    ASSERT_EQ(hooks::state().syslog_lines.size(), static_cast<size_t>(attempt));
    EXPECT_EQ(hooks::state().syslog_lines.back().priority, LOG_ERR);
    EXPECT_EQ(hooks::state().syslog_lines.back().message,
              "error " + std::to_string(EIO) + " from tcsetattr, fd=" + std::to_string(port_->fd));
  }
  // The handle is unchanged and a later sync can succeed.
  hooks::state().tcsetattr_fail_errno = 0;
  EXPECT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
}

// A device that is no terminal refuses the attributes for real.
TEST(DirectReal, NonTerminalDeviceRefusesAttributes) {
  hooks::reset();
  velmo_sim_reset();
  // /dev/null opens like a device, so the handle is created; the kernel then refuses the
  // attributes with ENOTTY. The hook has no failure scripted here and passes the real errno
  // through.
  hooks::state().tty_path = "/dev/null";
  JUSerialPort *port = ju_serial_init(0, nullptr);
  ASSERT_NE(port, nullptr);
  GError *error = nullptr;
  EXPECT_FALSE(ju_serial_sync_port_settings(port, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, JU_SERIAL_RESULT_CONFIG_ERROR);
  g_error_free(error);
  ASSERT_EQ(hooks::state().syslog_lines.size(), 1u);
  EXPECT_EQ(hooks::state().syslog_lines[0].message,
            "error " + std::to_string(ENOTTY) + " from tcsetattr, fd=" + std::to_string(port->fd));
  ju_serial_cleanup(port);
}

TEST(DirectReal, MissingDeviceGivesNoHandle) {
  hooks::reset();
  velmo_sim_reset();
  hooks::state().tty_path = "/nonexistent/ttyS1";
  // Counted before the attempt, so that the last check can show the failed init left no descriptor
  // behind.
  const int fds = fixtures::open_fd_count();
  GError *error = nullptr;
  EXPECT_EQ(ju_serial_init(0, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, JU_SERIAL_RESULT_NOT_INITIALIZED);
  EXPECT_STREQ(error->message, "JUSerial is not initialized");
  g_error_free(error);
  // Unlike a refused tcsetattr, a failed open is reported through the GError alone.
  EXPECT_TRUE(hooks::state().syslog_lines.empty());
  EXPECT_EQ(fixtures::open_fd_count(), fds);
}

// This machine's own "/dev/ttyS1", opened for real.
TEST(DirectReal, RealDevicePath) {
  hooks::reset();
  velmo_sim_reset();
  // access() is not interposed, so it looks at the host's real path.
  if (access("/dev/ttyS1", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a /dev/ttyS1; a test must not open it";
  }
  // Makes the hook pass the path through, so that the open fails on the real, absent device.
  hooks::state().real_tty = true;
  GError *error = nullptr;
  EXPECT_EQ(ju_serial_init(0, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, JU_SERIAL_RESULT_NOT_INITIALIZED);
  g_error_free(error);
}

// Calling the worker on a handle that already has its descriptor must fail before a second one is
// opened, hence the count on both sides.
TEST_F(Direct, InitWorkerRefusesOpenedHandle) {
  const int fds = fixtures::open_fd_count();
  EXPECT_EQ(internal_init_config_tty(port_, 0), JU_SERIAL_RESULT_NOT_INITIALIZED);
  EXPECT_EQ(fixtures::open_fd_count(), fds);
}

TEST_F(Direct, TwoHandlesOnOneDeviceAndCleanupClosesExactlyItsOwn) {
  JUSerialPort *second = ju_serial_init(0, nullptr);
  ASSERT_NE(second, nullptr);
  const int first_fd = port_->fd;
  const int second_fd = second->fd;
  EXPECT_NE(first_fd, second_fd);
  // Taken with both handles open, so that cleaning up one must lower it by exactly one.
  const int fds = fixtures::open_fd_count();
  ju_serial_cleanup(second);
  EXPECT_FALSE(fixtures::fd_is_open(second_fd));
  EXPECT_EQ(fixtures::open_fd_count(), fds - 1);
  EXPECT_TRUE(fixtures::fd_is_open(first_fd));
  // The surviving handle has to work, not merely stay open: it still takes settings and carries
  // data to the master.
  EXPECT_TRUE(ju_serial_sync_port_settings(port_, nullptr));
  ASSERT_TRUE(fixtures::write_all(first_fd, "still here"));
  EXPECT_EQ(fixtures::read_n(pty_.master, 10), "still here");
}

}  // namespace
