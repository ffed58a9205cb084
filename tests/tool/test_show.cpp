// juserial's show in-process on the direct backend, "/dev/ttyS1" a pty of
// the test (tests/support/hooks), whose attributes read back as a UART keeps
// them: 7 data bits and parity, which a pty alone cannot show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "device.h"
#include "fixtures.h"
#include "hooks.h"
#include "velmo.h"

namespace {

// What show prints in this format, and its status.
std::string shown(tool::Format format, int *status) {
  FILE *out = tmpfile();
  if (out == nullptr) return "";
  *status = tool::show(format, out);
  std::string text;
  rewind(out);
  for (int c; (c = fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  fclose(out);
  return text;
}

TEST(ToolShow, DirectReadsTheDataBitsAndParityTheDeviceRuns) {
  hooks::reset();
  velmo_sim_reset();  // no port-manager group: the direct backend
  fixtures::Pty pty;
  hooks::state().tty_path = pty.slave_path;
  hooks::state().device_keeps_record = true;
  // Another program left the port at 7 data bits, even parity.
  const int device = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(device, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(device, &t), 0);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARODD)) | CS7 | PARENB;
  ASSERT_EQ(tcsetattr(device, TCSANOW, &t), 0);
  close(device);

  int status = -1;
  const std::string text = shown(tool::Format::kText, &status);
  EXPECT_EQ(status, tool::kExitOk);
  for (const char *line : {"data-bits: 7 ", "tcgetattr(/dev/ttyS1): CS7\n", "parity: even ",
                           "tcgetattr(/dev/ttyS1): PARENB\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  const std::string keys = shown(tool::Format::kKeyValue, &status);
  EXPECT_EQ(status, tool::kExitOk);
  EXPECT_NE(keys.find("data-bits=7\n"), std::string::npos) << keys;
  EXPECT_NE(keys.find("parity=even\n"), std::string::npos) << keys;
}

}  // namespace
