#include <cstring>
#include <string>

#include "fixtures.h"
#include "standin.h"

#include "pm_fixture.h"

namespace pm {
namespace {

using Binding = PortManagerTest;

TEST_F(Binding, EveryParameterPresent) {
  populate("SerialPort1");
  velmo_sim_put(kListenerPortKey, "4001");
  JUSerialPort *port = open_port();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->initialized, 1);
  EXPECT_EQ(port->fd, -1);

  // 20 presence queries, 7 group lookups and 13 reads; 7 forced writes.
  EXPECT_EQ(count_calls(VELMO_OP_PARAM_GET), 40u);
  EXPECT_EQ(count_calls(VELMO_OP_PARAM_GET, kGroupKey), 7u + 2u);  // + row 10's own query and read
  EXPECT_EQ(count_calls(VELMO_OP_PARAM_SET), 7u);
  EXPECT_EQ(count_calls(VELMO_OP_COMMIT), 0u) << "the binding must not commit";

  const std::vector<std::string> names = parameter_names("SerialPort1");
  for (int i = 0; i < PORT_PARAM_ROWS; ++i) {
    const PortParamRow &row = port->param_rows[i];
    ASSERT_NE(row.name, nullptr) << "row " << i;
    EXPECT_EQ(row.name, names[i]);
    ASSERT_NE(row.value, nullptr) << "row " << i;
    if (const char *forced = params::kTable[i].forced) {
      EXPECT_STREQ(row.value, forced) << "row " << i;
      EXPECT_STREQ(velmo_sim_value(row.name), forced);
    } else {
      EXPECT_STREQ(row.value, velmo_sim_value(row.name)) << "row " << i;
    }
  }
  EXPECT_STREQ(port->param_rows[19].name, kListenerPortKey);
  EXPECT_STREQ(port->param_rows[19].value, "4001");
  EXPECT_STREQ(port->param_rows[2].name, "root.SerialPort1.PortMode");
  // Only the thirteen recorded values are still held, by the rows.
  EXPECT_TRUE(standin::texts_outstanding(13));
}

TEST_F(Binding, AbsentParameterLeavesRowWithoutValue) {
  populate();
  const std::vector<std::string> names = parameter_names("SerialPort1");
  velmo_sim_remove(names[3].c_str());   // a recorded row
  velmo_sim_remove(names[12].c_str());  // a forced row: not created
  JUSerialPort *port = open_port();
  EXPECT_STREQ(port->param_rows[3].name, names[3].c_str());
  EXPECT_EQ(port->param_rows[3].value, nullptr);
  EXPECT_EQ(port->param_rows[12].value, nullptr);
  EXPECT_EQ(velmo_sim_value(names[12].c_str()), nullptr);
  EXPECT_NE(port->param_rows[4].value, nullptr);
  EXPECT_NE(port->param_rows[19].value, nullptr);
  EXPECT_EQ(count_calls(VELMO_OP_PARAM_SET), 6u);
}

// Group texts are data: empty, very long or full of format directives.
TEST_F(Binding, GroupTextIsNeverAFormat) {
  const std::string groups[] = {"", "%s%n%d%x%p", std::string(10000, 'G')};
  for (const std::string &group : groups) {
    SCOPED_TRACE("group of " + std::to_string(group.size()) + " characters");
    velmo_sim_reset();
    populate(group);
    JUSerialPort *port = open_port();
    const std::vector<std::string> names = parameter_names(group);
    for (int i = 2; i <= 8; ++i) {
      ASSERT_NE(port->param_rows[i].name, nullptr);
      EXPECT_EQ(port->param_rows[i].name, names[i]);
      EXPECT_NE(port->param_rows[i].value, nullptr);
    }
    EXPECT_NE(port->param_rows[19].value, nullptr) << "the binding stopped";
    ju_serial_cleanup(port);
    port_ = nullptr;
    expect_texts_released();
  }
  EXPECT_STREQ(parameter_names("")[2].c_str(), "root..PortMode");
}

TEST_F(Binding, NoPortGroupStopsAtRowTwo) {
  populate();
  velmo_sim_remove(kGroupKey);
  JUSerialPort *port = open_port();
  EXPECT_EQ(port->initialized, 1);
  EXPECT_NE(port->param_rows[0].value, nullptr);
  EXPECT_STREQ(port->param_rows[1].value, "TCPIP");
  for (int i = 2; i < PORT_PARAM_ROWS; ++i) {
    EXPECT_EQ(port->param_rows[i].name, nullptr) << "row " << i;
    EXPECT_EQ(port->param_rows[i].value, nullptr) << "row " << i;
  }
}

struct StopCase {
  const char *what;
  VelmoOp op;
  unsigned nth;
  VelmoFault fault;
  int named_rows;          // rows 0 .. named_rows-1 have names, the rest none
  const char *last_value;  // what the last named row holds (nullptr: nothing)
};

// Each way the binding can stop, and what the rows then hold.
TEST_F(Binding, StopsAtTheFirstFailure) {
  const StopCase cases[] = {
      // Writes: row 1 is the first, row 9 the second.
      {"forced write at row 9", VELMO_OP_PARAM_SET, 2, VELMO_FAULT_FLAG, 10, "serial"},
      // Gets: row 0 presence (1) and read (2), row 1 presence (3), row 2's
      // group lookup (4).
      {"read of row 0 flags", VELMO_OP_PARAM_GET, 2, VELMO_FAULT_FLAG, 1, nullptr},
      {"read of row 0 gives value and flag", VELMO_OP_PARAM_GET, 2, VELMO_FAULT_VALUE_FLAG, 1,
       "v0"},
      {"group lookup flags", VELMO_OP_PARAM_GET, 4, VELMO_FAULT_FLAG, 2, "TCPIP"},
      {"group lookup gives value and flag", VELMO_OP_PARAM_GET, 4, VELMO_FAULT_VALUE_FLAG, 2,
       "TCPIP"},
      {"group lookup gives nothing", VELMO_OP_PARAM_GET, 4, VELMO_FAULT_NO_VALUE, 2, "TCPIP"},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.what);
    velmo_sim_reset();
    populate();
    velmo_sim_fault(c.op, c.nth, c.fault);
    JUSerialPort *port = open_port();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->initialized, 1);
    for (int i = 0; i < PORT_PARAM_ROWS; ++i) {
      EXPECT_EQ(port->param_rows[i].name != nullptr, i < c.named_rows) << "row " << i;
      if (i < c.named_rows - 1) {
        EXPECT_NE(port->param_rows[i].value, nullptr) << "row " << i;
      } else if (i >= c.named_rows) {
        EXPECT_EQ(port->param_rows[i].value, nullptr) << "row " << i;
      }
    }
    const PortParamRow &last = port->param_rows[c.named_rows - 1];
    if (c.last_value == nullptr) {
      EXPECT_EQ(last.value, nullptr);
    } else {
      EXPECT_STREQ(last.value, c.last_value);
    }
    ju_serial_cleanup(port);
    port_ = nullptr;
    expect_texts_released();
  }
}

// A presence query's flag is not looked at: only its text decides.
TEST_F(Binding, PresenceQueryFlagIsIgnored) {
  populate();
  velmo_sim_fault(VELMO_OP_PARAM_GET, 1, VELMO_FAULT_VALUE_FLAG);  // row 0's presence
  velmo_sim_fault(VELMO_OP_PARAM_GET, 3, VELMO_FAULT_FLAG);        // row 1's presence
  JUSerialPort *port = open_port();
  EXPECT_NE(port->param_rows[0].value, nullptr);
  EXPECT_EQ(port->param_rows[1].value, nullptr);  // flagged with no text: absent
  EXPECT_NE(port->param_rows[19].value, nullptr);
}

TEST_F(Binding, SecondBindingDoesNothing) {
  populate();
  velmo_sim_remove(kGroupKey);  // also after a stop
  JUSerialPort *port = open_port();
  const size_t calls = velmo_sim_log_size();
  PortParamRow *rows = port->param_rows;
  g_rec_mutex_lock(&port->lock);
  internal_init_config(port);
  g_rec_mutex_unlock(&port->lock);
  EXPECT_EQ(velmo_sim_log_size(), calls);
  EXPECT_EQ(port->param_rows, rows);
}

TEST_F(Binding, CleanupOfNothing) {
  ju_serial_cleanup_pm(nullptr);
  populate();
  const int fds = fixtures::open_fd_count();
  JUSerialPort *port = open_port();
  ju_serial_cleanup(port);
  port_ = nullptr;
  EXPECT_EQ(fixtures::open_fd_count(), fds);
}

}  // namespace
}  // namespace pm
