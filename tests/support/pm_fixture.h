// A simulated device with the port manager: every one of the port's
// parameters present in the stand-in parameter service.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks.h"
#include "juserial-private.h"
#include "params.h"
#include "velmo.h"

namespace pm {

constexpr const char kGroupKey[] = "root.PortManager.P0.PortGroup";
constexpr const char kListenerPortKey[] = "root.PortManager.P0.GenericTCPServer.Listener.Port";

using params::populate;

// The twenty parameter names as bound on port 0 with port group `group`.
inline std::vector<std::string> parameter_names(const std::string &group) {
  return params::names(group);
}

// Calls logged since the last velmo_sim_clear_log, by operation and name.
unsigned count_calls(VelmoOp op, const char *name = nullptr);
std::vector<std::pair<std::string, std::string>> logged_writes();

class PortManagerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A handle from ju_serial_init against what the stand-in holds now.
  JUSerialPort *open_port();
  // After cleanup: every text the service handed out has been released.
  void expect_texts_released();

  JUSerialPort *port_ = nullptr;
};

}  // namespace pm
