/*
 * Starts child processes and finds out through /proc what they hold: a listener's inode is looked
 * up in /proc/net/tcp by port, then sought among a process's descriptor links. Ser2net joins the
 * two: it writes a configuration, starts the program through Process, polls until that very
 * process listens, and later uses the same descriptor search to tell whether the device is open.
 * Process::pid carries the state between calls: positive while a child has yet to be reaped, -1
 * otherwise. The remaining functions handle scratch directories and write the store file from the
 * parameter table.
 */
#include "simdevice.h"

#include <glib.h>

#include "juserial-rules.h"
#include "store.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace jusim {

namespace {

bool in_path(const std::string &program) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    dir += '/';
    dir += program;
    if (access(dir.c_str(), X_OK) == 0) return true;
  }
  return false;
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
    // Splitting at whitespace makes the inode the tenth field, because each pair joined by a
    // colon, such as the two queue sizes, counts as one.
    fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // Accepted connections have the same local address as their listener, so the state must be
    // compared too.
    if (local == wanted && state == "0A") return inode;
  }
  return "";
}

}  // namespace

// True when one of pid's descriptors leads to `target` (a path, or
// "socket:[inode]").
bool process_holds(pid_t pid, const std::string &target) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *dir = opendir(fd_dir.c_str());
  // A process that has ended, or whose descriptors may not be read, counts as holding nothing.
  if (dir == nullptr) return false;
  bool found = false;
  // readdir64: a 32-bit build under qemu-user sees the host's 64-bit
  // directory offsets, which plain readdir cannot return.
  while (dirent64 *entry = readdir64(dir)) {
    char link[PATH_MAX];
    // readlink adds no terminator, hence the byte kept free for it. It fails for "." and "..",
    // which are no links, so they drop out here.
    const ssize_t n = readlink((fd_dir + "/" + entry->d_name).c_str(), link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      // The kernel's link text is compared as a whole, so target must be the resolved path: a
      // symlink to the device would not match.
      found = found || target == link;
    }
  }
  closedir(dir);
  return found;
}

// Polls every 10 ms and looks before it checks the deadline, so a timeout of 0 still notices a
// child that has already ended. Success reaps the child, so its status can be had only once.
int wait_for(pid_t pid, int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return -1;
    if (now_ms() >= deadline) return -1;
    sleep_ms(10);
  }
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::string missing_program(const std::vector<std::string> &programs) {
  for (const std::string &program : programs) {
    if (!in_path(program)) return program;
  }
  return "";
}

TempDir::TempDir(const std::string &prefix) {
  const char *tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path = buffer.data();
}

TempDir::~TempDir() {
  if (!path.empty()) remove_dir(path);
}

void remove_dir(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (dir != nullptr) {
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
  // Built before the fork, so that the child allocates nothing; the pointers lead into argv's own
  // strings.
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Its own group keeps a terminal's Ctrl-C away: the owner stops it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    if (!log_path.empty()) {
      const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
    }
    execvp(args[0], args.data());
    // _exit leaves alone the exit handlers and stdio buffers copied from the parent. start() has
    // already returned true by now, so a program that could not be run shows only as a child that
    // ended with 127.
    _exit(127);
  }
  pid = child;
  return true;
}

bool Process::running() {
  if (pid <= 0) return false;
  int status = 0;
  // This reaps the child and drops its status: a later wait() or stop() returns -1.
  if (waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

int Process::wait(int timeout_ms) {
  if (pid <= 0) return -1;
  const int status = wait_for(pid, timeout_ms);
  // After a timeout pid stays set, so that the caller can wait again or stop the child.
  if (status != -1) pid = -1;
  return status;
}

int Process::stop() {
  if (pid <= 0) return -1;
  int status = -1;
  // ser2net ignores the first SIGTERM when its accepter failed.
  for (int signo : {SIGTERM, SIGTERM, SIGKILL}) {
    // Until it is reaped the child keeps its pid, so the signal cannot reach an unrelated process.
    // Each round waits up to a second.
    kill(pid, signo);
    status = wait_for(pid, 1000);
    if (status != -1) break;
  }
  pid = -1;
  return status;
}

bool pid_listens_on(pid_t pid, int port) {
  const std::string inode = socket_inode_of_listener(port);
  if (inode.empty()) return false;
  return pid == 0 || process_holds(pid, "socket:[" + inode + "]");
}

Ser2net::Ser2net(const std::string &dir, const std::string &device_path, int given_port)
    : device(device_path) {
  const std::string config = dir + "/ser2net.yaml";
  log_path = dir + "/ser2net.log";
  admin_path = dir + "/ser2net-admin";
  // A free port can be taken by someone else before ser2net binds it: try
  // a few. A given port is tried once, for a shorter while.
  const int attempts = given_port != 0 ? 1 : 3;
  // Counted in polls of 10 ms: about 5 seconds for a given port, 20 for each try at a free one.
  const int waits = given_port != 0 ? 500 : 2000;
  for (int attempt = 0; attempt < attempts && !ok; ++attempt) {
    port = given_port != 0 ? given_port : free_loopback_port();
    // A unix socket cannot be bound to a path that exists, so one left by an earlier run has to go
    // first.
    unlink(admin_path.c_str());
    // The unnamed stream closes at the end of this statement, so the configuration is completely
    // written before ser2net reads it.
    std::ofstream(config) << "connection: &port0\n"
                          << "  accepter: tcp,127.0.0.1," << port << "\n"
                          << "  connector: serialdev," << device << ",115200n81,local\n"
                          << "  options:\n"
                          << "    chardelay: false\n";
    if (!process.start({"ser2net", "-d", "-u", "-c", config, "-P", dir + "/ser2net.pid", "-p",
                        "unix," + admin_path},
                       log_path)) {
      return;
    }
    // Bounded generously: a loaded machine (a CI run, parallel test jobs) can
    // take seconds to start ser2net, and giving up early fails a good run.
    for (int i = 0; i < waits && process.running(); ++i) {
      // Asking for this pid keeps another program that took the port first from passing for
      // ser2net.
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

bool Ser2net::device_open() const { return process_holds(process.pid, device); }

bool Ser2net::disconnect() {
  if (!device_open()) return true;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", admin_path.c_str());
  // The command is named by the connection's name in the configuration;
  // the admin connection stays open until it has taken effect.
  const char command[] = "disconnect port0\r\n";
  const bool sent = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                    ju_io::write_all(fd, command, sizeof command - 1) == 0;
  // Sending only asks for the disconnect; up to 5 seconds are allowed for the device to be closed.
  for (int i = 0; sent && i < 500 && device_open(); ++i) sleep_ms(10);
  close(fd);
  return sent && !device_open();
}

std::string param_name(PortParamRowIndex row, const std::string &group) {
  gchar *name = ju_internal::param_name(port_param_table[row].template_name, 0, group.c_str());
  std::string text = name;
  g_free(name);
  return text;
}

bool write_store(const std::string &path, bool port_manager, int listener_port) {
  // A value for each of the port manager's parameters, in the table's order.
  const char *const values[PORT_PARAM_ROWS] = {
      "1",        "None", "RS232", "9600", "8",         "1",  "None", "no", "no", "none",
      kPortGroup, "yes",  "no",    "30",   "127.0.0.1", "no", "",     "0",  "no", nullptr};
  const std::string port = std::to_string(listener_port);
  ju_store::Contents store;
  // Without a port manager only the serial ports' count and purpose.
  const int rows =
      port_manager ? static_cast<int>(PORT_PARAM_ROWS) : static_cast<int>(PORT_PARAM_ROW_PORTMODE);
  for (int row = 0; row < rows; ++row) {
    const char *value = row == PORT_PARAM_ROW_LISTENER_PORT ? port.c_str() : values[row];
    // Port 0 leaves the row out of the store altogether instead of recording "0".
    if (row != PORT_PARAM_ROW_LISTENER_PORT || listener_port != 0) {
      store.params[param_name(static_cast<PortParamRowIndex>(row), kPortGroup)] = value;
    }
  }
  if (port_manager) store.groups.insert("root.PortManager");
  return ju_store::write(path.c_str(), store) == 0;
}

// A file that cannot be opened reads as "", just like an empty one.
std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace jusim
