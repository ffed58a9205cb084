#include "pm_fixture.h"

#include "fixtures.h"
#include "standin.h"

#include "params.h"

namespace pm {

// A null name counts calls of the operation under any name; otherwise logged calls without a name
// do not match.
unsigned count_calls(VelmoOp op, const char *name) {
  unsigned n = 0;
  for (const VelmoCall *call : standin::calls()) {
    if (call->op == op &&
        (name == nullptr || (call->name != nullptr && strcmp(call->name, name) == 0))) {
      ++n;
    }
  }
  return n;
}

std::vector<std::pair<std::string, std::string>> logged_writes() {
  std::vector<std::pair<std::string, std::string>> writes;
  for (const VelmoCall *call : standin::calls()) {
    if (call->op == VELMO_OP_PARAM_SET) {
      // A std::string cannot be built from a null pointer, so a missing name or value is shown as
      // "(null)".
      writes.emplace_back(call->name ? call->name : "(null)", call->value ? call->value : "(null)");
    }
  }
  return writes;
}

void PortManagerTest::SetUp() {
  hooks::reset();
  velmo_sim_reset();
}

void PortManagerTest::TearDown() {
  // The handle goes first, so that texts it still holds are released before they are counted.
  ju_serial_cleanup(port_);
  port_ = nullptr;
  expect_texts_released();
  velmo_sim_reset();
}

// The handle lands in port_, where TearDown() cleans it up; a second call would overwrite the
// first handle.
JUSerialPort *PortManagerTest::open_port() {
  GError *error = nullptr;
  port_ = ju_serial_init(0, &error);
  EXPECT_EQ(error, nullptr);
  EXPECT_NE(port_, nullptr);
  EXPECT_NE(port_->param_rows, nullptr) << "the direct backend was chosen";
  return port_;
}

void PortManagerTest::expect_texts_released() {
  EXPECT_TRUE(standin::texts_outstanding(0)) << "a text from the parameter service leaked";
}

}  // namespace pm
