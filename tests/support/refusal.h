// A descriptor request that must be refused: -1 with -100, the handle
// holding no descriptor and its lock free, and no descriptor left open in
// the process.
#pragma once

#include <gtest/gtest.h>

#include "fixtures.h"
#include "juserial-private.h"
#include "lock_probe.h"

namespace refusal {

inline void expect_get_fd_refused(JUSerialPort *port, int fds_before) {
  GError *error = nullptr;
  EXPECT_EQ(ju_serial_get_fd(port, &error), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, JU_SERIAL_RESULT_NOT_INITIALIZED);
  EXPECT_STREQ(error->message, "JUSerial is not initialized");
  g_error_free(error);
  EXPECT_EQ(port->fd, -1);
  EXPECT_TRUE(lock_probe::lock_is_free(&port->lock));
  EXPECT_EQ(fixtures::open_fd_count(), fds_before) << "the failed request left a descriptor";
}

}  // namespace refusal
