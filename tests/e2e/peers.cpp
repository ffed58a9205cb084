#include "peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

extern char **environ;

namespace e2e {

namespace {

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

bool in_path(const std::string &program) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access((dir + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<char *> c_argv(const std::vector<std::string> &argv) {
  std::vector<char *> out;
  for (const std::string &a : argv) out.push_back(const_cast<char *>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for pid to end within timeout_ms; its wait status, or -1.
int wait_for(pid_t pid, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return -1;
    if (now_ms() >= deadline) return -1;
    sleep_ms(10);
  }
}

// Exec in a child with the given environment additions; never returns.
[[noreturn]] void exec_child(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env) {
  // Gone with the test, also when it crashes or its time runs out.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (const std::string &entry : env) {
    putenv(const_cast<char *>(entry.c_str()));
  }
  std::vector<char *> args = c_argv(argv);
  execvp(args[0], args.data());
  _exit(127);
}

std::string socket_inode_of_listener(int port) {
  // /proc/net/tcp: "sl local_address rem_address st ... inode"; LISTEN is 0A.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char wanted[32];
  snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local == wanted && state == "0A") return inode;
  }
  return "";
}

}  // namespace

std::string missing_peers() {
  for (const char *program : {"ser2net", "socat"}) {
    if (!in_path(program)) {
      return std::string(program) + " is not installed (scripts/install-deps e2e)";
    }
  }
  return "";
}

std::vector<std::string> program(const std::string &path) {
  std::vector<std::string> words;
#ifdef JU_PROGRAM_PREFIX
  std::stringstream prefix(JU_PROGRAM_PREFIX);
  std::string word;
  while (std::getline(prefix, word, ';')) {
    if (!word.empty()) words.push_back(word);
  }
#endif
  words.push_back(path);
  return words;
}

bool under_emulator() { return program("").size() > 1; }

TempDir::TempDir() {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/ju-e2e-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path = buffer.data();
}

TempDir::~TempDir() {
  if (path.empty()) return;
  DIR *dir = opendir(path.c_str());
  if (dir != nullptr) {
    // readdir64: a 32-bit build under qemu-user sees the host's 64-bit
    // directory offsets, which plain readdir cannot return.
    while (dirent64 *entry = readdir64(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        unlink((path + "/" + entry->d_name).c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

Process::~Process() { stop(); }

bool Process::start(const std::vector<std::string> &argv, const std::string &log_path) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setpgid(0, 0);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    if (!log_path.empty()) {
      const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
    }
    exec_child(argv, {});
  }
  pid = child;
  return true;
}

bool Process::running() {
  if (pid <= 0) return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

int Process::stop() {
  if (pid <= 0) return -1;
  int status = -1;
  // ser2net ignores the first SIGTERM when its accepter failed.
  for (int signo : {SIGTERM, SIGTERM, SIGKILL}) {
    kill(pid, signo);
    status = wait_for(pid, 1000);
    if (status != -1) break;
  }
  pid = -1;
  return status;
}

PtyPair::PtyPair(const std::string &dir, bool open_far) {
  const std::string a = dir + "/pty-near";
  const std::string b = dir + "/pty-far";
  if (!socat.start({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b},
                   dir + "/socat.log")) {
    return;
  }
  char resolved_a[PATH_MAX], resolved_b[PATH_MAX];
  for (int i = 0; i < 500; ++i) {
    if (realpath(a.c_str(), resolved_a) != nullptr && realpath(b.c_str(), resolved_b) != nullptr) {
      near_path = resolved_a;
      far_path = resolved_b;
      break;
    }
    sleep_ms(10);
  }
  if (near_path.empty()) return;
  if (open_far) {
    far_fd = open(far_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (far_fd < 0) return;
    struct termios t;
    tcgetattr(far_fd, &t);
    cfmakeraw(&t);
    tcsetattr(far_fd, TCSANOW, &t);
  }
  ok = true;
}

PtyPair::~PtyPair() {
  if (far_fd >= 0) close(far_fd);
  socat.stop();
}

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// True when one of pid's descriptors leads to `target` (a path, or
// "socket:[inode]").
bool process_holds(pid_t pid, const std::string &target) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent64 *entry = readdir64(dir)) {
    char link[PATH_MAX];
    const ssize_t n = readlink((fd_dir + "/" + entry->d_name).c_str(), link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      found = found || target == link;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

bool pid_listens_on(pid_t pid, int port) {
  const std::string inode = socket_inode_of_listener(port);
  if (inode.empty()) return false;
  return process_holds(pid, "socket:[" + inode + "]");
}

Ser2net::Ser2net(const std::string &dir, const std::string &device_path) : device(device_path) {
  const std::string config = dir + "/ser2net.yaml";
  log_path = dir + "/ser2net.log";
  // A free port can be taken by someone else before ser2net binds it: try
  // a few.
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    port = free_loopback_port();
    std::ofstream(config) << "connection: &port0\n"
                          << "  accepter: tcp,127.0.0.1," << port << "\n"
                          << "  connector: serialdev," << device << ",115200n81,local\n"
                          << "  options:\n"
                          << "    chardelay: false\n";
    if (!process.start({"ser2net", "-d", "-u", "-c", config, "-P", dir + "/ser2net.pid"},
                       log_path)) {
      return;
    }
    // Ready when its own LISTEN socket exists: connecting to find out would
    // open the device.
    for (int i = 0; i < 300 && process.running(); ++i) {
      if (pid_listens_on(process.pid, port)) {
        ok = true;
        break;
      }
      sleep_ms(10);
    }
    if (!ok) process.stop();
  }
}

Ser2net::~Ser2net() { process.stop(); }

void PortManagerDevice::SetUp() {
  const std::string missing = missing_peers();
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_FALSE(dir.path.empty());
  pair = std::make_unique<PtyPair>(dir.path);
  ASSERT_TRUE(pair->ok) << read_file(dir.path + "/socat.log");
  bridge = std::make_unique<Ser2net>(dir.path, pair->near_path);
  ASSERT_TRUE(bridge->ok) << read_file(bridge->log_path);
  store = dir.path + "/store";
  write_store(store, true, bridge->port);
}

bool Ser2net::device_open() const { return process_holds(process.pid, device); }

OwnPty::OwnPty() {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    master = -1;
    return;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) == 0) slave_path = name;
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

OwnPty::~OwnPty() {
  if (master >= 0) close(master);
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
  close(to_child[0]);
  close(from_child[1]);
  close(err_child[1]);
  pid = child;
  in = to_child[1];
  out = from_child[0];
  err = err_child[0];
  fcntl(out, F_SETFL, O_NONBLOCK);
  fcntl(err, F_SETFL, O_NONBLOCK);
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

bool Child::wait_for_output(const std::string &text, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  while (out_text.find(text) == std::string::npos) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    poll(p, 2, static_cast<int>(std::min<int64_t>(left, 100)));
    const bool out_open = drain(out, &out_text);
    drain(err, &err_text);
    if (!out_open && out_text.find(text) == std::string::npos) return false;
  }
  return true;
}

int Child::finish(int timeout_ms) {
  if (in >= 0) {
    close(in);
    in = -1;
  }
  const int64_t deadline = now_ms() + timeout_ms;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && now_ms() < deadline) {
    pollfd p[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
    poll(p, 2, 50);
    if (out_open) out_open = drain(out, &out_text);
    if (err_open) err_open = drain(err, &err_text);
  }
  const int left = static_cast<int>(std::max<int64_t>(deadline - now_ms(), 0));
  const int status = wait_for(pid, left);
  if (status == -1) {
    kill(pid, SIGKILL);
    wait_for(pid, 2000);
    pid = -1;
    return -1;
  }
  pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

bool write_all(int fd, const std::string &data, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (now_ms() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return true;
}

std::string read_n(int fd, size_t n, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  std::string got;
  char buffer[512];
  while (got.size() < n) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) != 1) break;
    const ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

std::string read_until_eof(int fd, bool *eof, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  std::string got;
  char buffer[512];
  *eof = false;
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) != 1) break;
    const ssize_t r = read(fd, buffer, sizeof buffer);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) {
      *eof = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

std::string read_quiet(int fd, int quiet_ms, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  std::string got;
  char buffer[512];
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, quiet_ms))) != 1) break;
    const ssize_t r = read(fd, buffer, sizeof buffer);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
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
    snprintf(pair, sizeof pair, "%s%02x", text.empty() ? "" : " ", c);
    text += pair;
  }
  return text;
}

void write_store(const std::string &path, bool port_manager, int listener_port) {
  std::ofstream store(path);
  store << "# a simulated device\n";
  if (port_manager) store << "[root.PortManager]\n";
  store << "root.Serial.NbrOfPorts=1\n"
        << "root.Serial.PurposePort1=None\n";
  if (!port_manager) return;
  for (const char *setting : {"PortMode=RS232", "BaudRate=9600", "DataBits=8", "StopBits=1",
                              "Parity=None", "Bias=no", "Termination=no"}) {
    store << "root.Port1." << setting << "\n";
  }
  const std::string p = "root.PortManager.P0.";
  store << p << "PortType=none\n"
        << p << "PortGroup=Port1\n"
        << p << "SerialCGI.Enabled=yes\n"
        << p << "GenericTCPServer.Enabled=no\n"
        << p << "GenericTCPServer.Timeout=30\n"
        << p << "GenericTCPServer.AllowedIPAddresses=127.0.0.1\n"
        << p << "GenericTCPServer.ConnectTo.Enabled=no\n"
        << p << "GenericTCPServer.ConnectTo.Host=\n"
        << p << "GenericTCPServer.ConnectTo.Port=0\n"
        << p << "GenericTCPServer.Listener.Enabled=no\n";
  if (listener_port != 0) store << p << "GenericTCPServer.Listener.Port=" << listener_port << "\n";
}

std::string store_value(const std::string &path, const std::string &name) {
  std::ifstream store(path);
  std::string line;
  while (std::getline(store, line)) {
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
  }
  return "(absent)";
}

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace e2e
