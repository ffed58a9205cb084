// Real peers for the end-to-end tests: the simulated device's parts (the
// serial line juserial-sim also plays, a ser2net bridge from a loopback TCP
// listener to its near end, the stand-in's store), a pty of the test's own,
// and child processes run with a time limit. Everything a test starts is
// stopped by the destructors, also when the test fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "line.h"
#include "simdevice.h"

namespace e2e {

// Why the real peers cannot run here, or "" when they can.
std::string missing_peers();

// The command line that runs a program of this build: under the cross
// build's emulator (its words in the generated program_prefix.h) when there
// is one, else the program itself.
std::vector<std::string> program(const std::string &path);
bool under_emulator();

// The simulated device's parts, shared with juserial-sim (pc/sim).
using jusim::Line;
using jusim::pid_listens_on;
using jusim::Process;
using jusim::read_file;
using jusim::Ser2net;
using jusim::TempDir;
using jusim::write_store;

// A simulated device with a port manager: the serial line (carried on a
// thread of its own; the test holds its far end), ser2net bridging a
// loopback listener to its near end, and a parameter file
// (`store`) with a "root.PortManager" group naming that listener. Skips the
// test when the peers are missing.
class PortManagerDevice : public ::testing::Test {
 protected:
  void SetUp() override;
  TempDir dir;
  std::unique_ptr<Line> pair;
  std::unique_ptr<Ser2net> bridge;
  std::string store;
};

// The outcome of a child run to completion.
struct Result {
  int status = -1;  // exit status, or 128 + signal, or -1 when it timed out
  std::string out;
  std::string err;
};

// Runs argv with extra environment entries ("NAME=value"), stdin_data on its
// standard input (then closed), and a time limit after which it is killed.
Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
           const std::string &stdin_data = "", int timeout_ms = 20000);

// A running child with pipes: write to its stdin, read its stdout.
struct Child {
  Child() = default;
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
  // Reads stdout (stderr) until it contains text (or the time runs out).
  bool wait_for_output(const std::string &text, int timeout_ms = 10000);
  bool wait_for_error(const std::string &text, int timeout_ms = 10000);
  // Waits up to timeout_ms for output, then takes what came; false once
  // both stdout and stderr have ended.
  bool pump(int timeout_ms);
  // Closes stdin and waits for the exit; the exit status or -1 on timeout.
  int finish(int timeout_ms = 10000);
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  std::string out_text;
  std::string err_text;

 private:
  bool wait_for_text(const std::string &text, bool on_stderr, int timeout_ms);
};

// Data helpers with a time limit (the unit tests' own, tests/support).
using fixtures::read_n;
using fixtures::write_all;
// Reads until EOF or the time limit; eof tells which.
std::string read_until_eof(int fd, bool *eof, int timeout_ms = 5000);
// Reads what arrives until nothing has come for quiet_ms.
std::string read_quiet(int fd, int quiet_ms, int timeout_ms = 5000);

// All 256 byte values, in order.
std::string all_bytes();
std::string to_hex(const std::string &bytes);

// The value of name in a store file, or "(absent)".
std::string store_value(const std::string &path, const std::string &name);

}  // namespace e2e
