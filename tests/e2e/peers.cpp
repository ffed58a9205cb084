/*
 * Starts helper programs for the end-to-end tests, feeds them input and collects what they print.
 * A child gets three pipes; its output and error text pile up in two strings as the non-blocking
 * read ends are drained, and finish closes the input, reaps the process and turns its end into an
 * exit code. The one-shot run goes through all of this in one call. The fixture's setup puts a
 * ser2net bridge on a serial line and writes a parameter store with the bridge's port.
 */
#include "peers.h"

#include "program_prefix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace e2e {

namespace {

using jusim::now_ms;
using jusim::wait_for;

// The pointers borrow the strings of argv, which must outlive the result; execvp needs the closing
// null.
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
  std::vector<char *> out;
  for (const std::string &a : argv) out.push_back(const_cast<char *>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Exec in a child with the given environment additions; never returns.
[[noreturn]] void exec_child(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env) {
  // Gone with the test, also when it crashes or its time runs out.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // putenv keeps the pointer itself, so the strings of env must last until the exec.
  for (const std::string &entry : env) {
    putenv(const_cast<char *>(entry.c_str()));
  }
  std::vector<char *> args = c_argv(argv);
  // Returns only on failure; _exit then leaves the stdio buffers inherited from the test
  // unflushed.
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

std::string missing_peers() {
  const std::string program = jusim::missing_program({"ser2net"});
  if (program.empty()) return "";
  return program + " is not installed (scripts/install-deps e2e)";
}

std::vector<std::string> program(const std::string &path) {
  std::vector<std::string> words = {JU_PROGRAM_PREFIX};
  words.push_back(path);
  return words;
}

// Without a prefix program("") is just the one empty path, so a second word means a launcher comes
// first.
bool under_emulator() { return program("").size() > 1; }

void PortManagerDevice::SetUp() {
  const std::string missing = missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_FALSE(dir.path.empty());
  pair = std::make_unique<Line>();
  std::string why;
  ASSERT_TRUE(pair->open(&why, Line::kOwnThread)) << why;
  bridge = std::make_unique<Ser2net>(dir.path, pair->near_path());
  ASSERT_TRUE(bridge->ok) << read_file(bridge->log_path);
  store = dir.path + "/store";
  write_store(store, true, bridge->port);
}

Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
           const std::string &stdin_data, int timeout_ms) {
  Result result;
  Child child;
  if (!child.start(argv, env)) return result;
  write_all(child.in, stdin_data, timeout_ms);
  result.status = child.finish(timeout_ms);
  result.out = child.out_text;
  result.err = child.err_text;
  return result;
}

Child::~Child() {
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  if (pid > 0) {
    kill(pid, SIGKILL);
    wait_for(pid, 2000);
  }
}

bool Child::start(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  int to_child[2], from_child[2], err_child[2];
  // dup2 clears close-on-exec on its copies, so the program keeps descriptors 0 to 2 but not the
  // pipe ends. Holding the write end of its own stdin, it would never see end of file.
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) return false;
  if (pipe2(err_child, O_CLOEXEC) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    dup2(err_child[1], STDERR_FILENO);
    exec_child(argv, env);
  }
  // While the test kept these write ends open, out and err would never reach end of file.
  close(to_child[0]);
  close(from_child[1]);
  close(err_child[1]);
  pid = child;
  in = to_child[1];
  out = from_child[0];
  err = err_child[0];
  // drain reads until EAGAIN; on a blocking descriptor it would hang once the pipe is empty.
  fcntl(out, F_SETFL, O_NONBLOCK);
  fcntl(err, F_SETFL, O_NONBLOCK);
  // Writing to a child that has exited then fails with EPIPE instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

namespace {

// Moves whatever is readable from fd into text; false at EOF.
bool drain(int fd, std::string *text) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<size_t>(n));
      continue;
    }
    return n < 0;  // EAGAIN: still open
  }
}

}  // namespace

// False only once both streams have ended. Both are drained whichever one woke the poll, so
// neither pipe fills up unread.
bool Child::pump(int timeout_ms) {
  pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  poll(p, 2, timeout_ms);
  const bool out_open = drain(out, &out_text);
  const bool err_open = drain(err, &err_text);
  return out_open || err_open;
}

// Searches everything collected so far, so text that came before the call counts too.
bool Child::wait_for_text(const std::string &text, bool on_stderr, int timeout_ms) {
  const std::string &seen = on_stderr ? err_text : out_text;
  const long long deadline = now_ms() + timeout_ms;
  while (seen.find(text) == std::string::npos) {
    const long long left = deadline - now_ms();
    if (left <= 0 || !pump(static_cast<int>(std::min<long long>(left, 100)))) {
      // The last pump may have brought the text together with the end of both streams.
      return seen.find(text) != std::string::npos;
    }
  }
  return true;
}

bool Child::wait_for_output(const std::string &text, int timeout_ms) {
  return wait_for_text(text, false, timeout_ms);
}

bool Child::wait_for_error(const std::string &text, int timeout_ms) {
  return wait_for_text(text, true, timeout_ms);
}

int Child::finish(int timeout_ms) {
  if (in >= 0) {
    close(in);
    in = -1;
  }
  const long long deadline = now_ms() + timeout_ms;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && now_ms() < deadline) {
    // poll skips negative descriptors; an ended pipe would report a hangup at once and make this
    // loop spin.
    pollfd p[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
    poll(p, 2, 50);
    if (out_open) out_open = drain(out, &out_text);
    if (err_open) err_open = drain(err, &err_text);
  }
  const int left = static_cast<int>(std::max<long long>(deadline - now_ms(), 0));
  const int status = wait_for(pid, left);
  if (status == -1) {
    kill(pid, SIGKILL);
    wait_for(pid, 2000);
    pid = -1;
    return -1;
  }
  // Already reaped: the destructor must not signal a pid the system may have reused.
  pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As shells do: a child killed by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

namespace {

// Reads from fd until the time runs out, nothing has come for slice_ms, or
// the end; *eof (when asked) tells whether the end came.
std::string read_some(int fd, int slice_ms, int timeout_ms, bool *eof) {
  const long long deadline = now_ms() + timeout_ms;
  std::string got;
  char buffer[512];
  if (eof != nullptr) *eof = false;
  for (;;) {
    const long long left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, slice_ms))) != 1) break;
    const ssize_t r = read(fd, buffer, sizeof buffer);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) {
      if (eof != nullptr) *eof = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

}  // namespace

std::string read_until_eof(int fd, bool *eof, int timeout_ms) {
  // With the slice as long as the whole timeout, a pause alone does not end the read early.
  return read_some(fd, timeout_ms, timeout_ms, eof);
}

std::string read_quiet(int fd, int quiet_ms, int timeout_ms) {
  return read_some(fd, quiet_ms, timeout_ms, nullptr);
}

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

std::string to_hex(const std::string &bytes) {
  std::string text;
  char pair[4];
  for (unsigned char c : bytes) {
    // Room for a space, two digits and the terminator: bytes 0x00 0xff give "00 ff". The unsigned
    // loop variable keeps 0xff from being sign-extended to eight digits.
    snprintf(pair, sizeof pair, "%s%02x", text.empty() ? "" : " ", c);
    text += pair;
  }
  return text;
}

std::string store_value(const std::string &path, const std::string &name) {
  std::ifstream store(path);
  std::string line;
  while (std::getline(store, line)) {
    // Comparing the "=" as well keeps a name from matching a longer one that starts with it. The
    // first match wins.
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
  }
  return "(absent)";
}

}  // namespace e2e
