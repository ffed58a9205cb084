// The port-manager path against real peers: the stand-in parameter service
// names the listener of a ser2net process, which bridges to the near end of
// the simulated serial line; the test holds the far end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "juserialport.h"
#include "peers.h"
#include "velmo.h"

namespace {

class PortManagerE2E : public e2e::PortManagerDevice {
 protected:
  void SetUp() override {
    e2e::PortManagerDevice::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    velmo_sim_reset();
    ASSERT_EQ(velmo_sim_load(store.c_str()), 0);
  }
  void TearDown() override {
    ju_serial_cleanup(port);
    velmo_sim_reset();
  }

  // Both ways, every byte value, between the descriptor and the far end.
  void expect_data_both_ways(int fd) {
    const std::string bytes = e2e::all_bytes();
    ASSERT_TRUE(e2e::write_all(fd, bytes));
    EXPECT_EQ(e2e::to_hex(e2e::read_n(pair->far_fd(), bytes.size())), e2e::to_hex(bytes));
    std::string reversed(bytes.rbegin(), bytes.rend());
    ASSERT_TRUE(e2e::write_all(pair->far_fd(), reversed));
    EXPECT_EQ(e2e::to_hex(e2e::read_n(fd, reversed.size())), e2e::to_hex(reversed));
  }

  JUSerialPort *port = nullptr;
};

TEST_F(PortManagerE2E, SettingsReachTheParametersAndDataFlowsThroughSer2net) {
  GError *error = nullptr;
  port = ju_serial_init(0, &error);
  ASSERT_NE(port, nullptr) << error->message;
  EXPECT_TRUE(ju_serial_set_portmode(port, JU_SERIAL_PORTMODE_RS485, &error));
  EXPECT_TRUE(ju_serial_set_baudrate(port, 115200, &error));
  EXPECT_TRUE(ju_serial_set_databits(port, 8, &error));
  EXPECT_TRUE(ju_serial_set_stopbits(port, 1, &error));
  EXPECT_TRUE(ju_serial_set_parity(port, JU_SERIAL_PARITY_EVEN, &error));
  EXPECT_TRUE(ju_serial_set_bias(port, TRUE, &error));
  EXPECT_TRUE(ju_serial_port_enable(port, TRUE, &error));
  ASSERT_TRUE(ju_serial_sync_port_settings(port, &error)) << error->message;

  // The commit wrote the file that other processes (the tool, the demo)
  // read.
  const std::pair<const char *, const char *> expected[] = {
      {"root.Port1.PortMode", "RS485"},
      {"root.Port1.BaudRate", "115200"},
      {"root.Port1.DataBits", "8"},
      {"root.Port1.StopBits", "1"},
      {"root.Port1.Parity", "Even"},
      {"root.Port1.Bias", "yes"},
      {"root.Port1.Termination", "no"},
      {"root.PortManager.P0.GenericTCPServer.Enabled", "yes"},
      {"root.PortManager.P0.GenericTCPServer.Listener.Enabled", "yes"},
      {"root.PortManager.P0.PortType", "serial"},
      {"root.Serial.PurposePort1", "TCPIP"},
  };
  for (const auto &[name, value] : expected) {
    EXPECT_EQ(e2e::store_value(store, name), value) << name;
  }

  const int fd = ju_serial_get_fd(port, &error);
  ASSERT_GE(fd, 0) << error->message;
  expect_data_both_ways(fd);
}

// ser2net serves one client at a time: a second connection while the first
// is open is told so and closed; the first keeps working, and once it is
// closed a new one gets the port.
TEST_F(PortManagerE2E, SecondDescriptorWhileTheFirstIsOpenIsTurnedAway) {
  GError *error = nullptr;
  port = ju_serial_init(0, &error);
  ASSERT_NE(port, nullptr) << error->message;
  const int first = ju_serial_get_fd(port, &error);
  ASSERT_GE(first, 0) << error->message;
  // Let ser2net open the device for the first client before the second
  // one comes.
  for (int i = 0; i < 200 && !bridge->device_open(); ++i) usleep(10000);
  ASSERT_TRUE(bridge->device_open());

  const int second = ju_serial_get_fd(port, &error);  // the handle owns this one now
  ASSERT_GE(second, 0) << "the connection itself is accepted";
  bool eof = false;
  EXPECT_EQ(e2e::read_until_eof(second, &eof), "Port already in use\r\n");
  EXPECT_TRUE(eof);

  expect_data_both_ways(first);
  close(first);  // the application's since the second request

  // ser2net closes the device when its client leaves; the next request
  // finds the port free again.
  for (int i = 0; i < 200 && bridge->device_open(); ++i) usleep(10000);
  const int third = ju_serial_get_fd(port, &error);
  ASSERT_GE(third, 0) << error->message;
  close(second);  // the application's since the third request
  for (int i = 0; i < 200 && !bridge->device_open(); ++i) usleep(10000);
  expect_data_both_ways(third);
}

// When ser2net is gone the listener refuses, and the request says so.
TEST_F(PortManagerE2E, NoListenerGivesNotInitialized) {
  bridge->process.stop();
  GError *error = nullptr;
  port = ju_serial_init(0, &error);
  ASSERT_NE(port, nullptr) << error->message;
  EXPECT_EQ(ju_serial_get_fd(port, &error), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, g_quark_from_string("JUSerialError"));
  EXPECT_EQ(error->code, JU_SERIAL_RESULT_NOT_INITIALIZED);
  EXPECT_STREQ(error->message, "JUSerial is not initialized");
  g_error_free(error);
}

}  // namespace
