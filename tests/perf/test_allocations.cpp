// What the library takes from the heap: a sync takes nothing in either
// backend, and a handle gives back everything it took. Counted by the
// allocator interposed in this executable (alloc_counter), which tells the
// library's own allocations from those the parameter service makes for it.
#include <gtest/gtest.h>

#include <string>

#include "alloc_counter.h"
#include "fixtures.h"
#include "hooks.h"
#include "juserialport.h"
#include "params.h"
#include "velmo.h"

namespace {

struct Backend {
  const char *name;
  void (*prepare)();  // fills the parameter service so that init chooses it
};

void PrintTo(const Backend &backend, std::ostream *os) { *os << backend.name; }

void direct_device() { velmo_sim_reset(); }

void port_manager_device() {
  velmo_sim_reset();
  params::populate();
  velmo_sim_put(params::name(PORT_PARAM_ROW_LISTENER_PORT, "SerialPort1").c_str(), "4001");
}

class Allocations : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!alloc_counter::available()) {
      GTEST_SKIP() << "the allocator is not interposed here (sanitizer or valgrind)";
    }
    hooks::state().tty_path = pty_.slave_path;
    GetParam().prepare();
  }
  void TearDown() override { velmo_sim_reset(); }

  fixtures::Pty pty_;
};

// Settings that differ from sync to sync, every field touched.
void vary_settings(JUSerialPort *port, int round) {
  ASSERT_TRUE(ju_serial_set_portmode(port, static_cast<JUSerialPortmode>(round % 4), nullptr));
  ASSERT_TRUE(ju_serial_set_baudrate(port, round % 2 ? 115200 : 9600, nullptr));
  ASSERT_TRUE(ju_serial_set_databits(port, round % 2 ? 7 : 8, nullptr));
  ASSERT_TRUE(ju_serial_set_stopbits(port, round % 2 ? 2 : 1, nullptr));
  ASSERT_TRUE(ju_serial_set_parity(port, static_cast<JUSerialParity>(round % 5), nullptr));
  ASSERT_TRUE(ju_serial_set_bias(port, round % 2, nullptr));
  ASSERT_TRUE(ju_serial_set_termination(port, round % 2, nullptr));
  ASSERT_TRUE(ju_serial_port_enable(port, round % 2, nullptr));
}

TEST_P(Allocations, SyncTakesNothingFromTheHeap) {
  JUSerialPort *port = ju_serial_init(0, nullptr);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(ju_serial_sync_port_settings(port, nullptr));  // warm-up
  constexpr int kSyncs = 10;
  for (int round = 0; round < kSyncs; ++round) {
    vary_settings(port, round);
    velmo_sim_clear_log();
    alloc_counter::start();
    const gboolean synced = ju_serial_sync_port_settings(port, nullptr);
    const alloc_counter::Counts c = alloc_counter::stop();
    EXPECT_TRUE(synced) << "round " << round;
    EXPECT_EQ(c.own_allocs, 0u) << "round " << round << ": " << c.own_bytes << " bytes";
    EXPECT_EQ(c.own_frees, 0u) << "round " << round;
    // Every presence text the service handed out during the sync was
    // released by the library.
    EXPECT_EQ(c.client_texts_freed, velmo_sim_call_count(VELMO_OP_PARAM_GET)) << "round " << round;
  }
  ju_serial_cleanup(port);
}

TEST_P(Allocations, HandleGivesBackWhatItTook) {
  alloc_counter::start();
  JUSerialPort *port = ju_serial_init(0, nullptr);
  const bool opened = port != nullptr;
  if (opened) {
    vary_settings(port, 3);
    ju_serial_cleanup(port);
  }
  const alloc_counter::Counts c = alloc_counter::stop();
  ASSERT_TRUE(opened);
  EXPECT_GT(c.own_allocs, 0u);
  EXPECT_EQ(c.own_frees, c.own_allocs);
  EXPECT_EQ(c.own_live_bytes, 0);
  EXPECT_EQ(velmo_sim_texts_outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Allocations,
                         ::testing::Values(Backend{"Direct", direct_device},
                                           Backend{"PortManager", port_manager_device}),
                         [](const ::testing::TestParamInfo<Backend> &backend) {
                           return std::string(backend.param.name);
                         });

}  // namespace
