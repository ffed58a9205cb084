// The port manager's model, shared by juserial-sim's port manager (which
// runs ser2net on a pty) and the emulated board's (which runs the real
// UART): what is committed in the stand-in's store file, and what a port
// manager that follows each commit does with it. No event loop and no I/O
// beyond reading the store: the caller owns its listener and its line, and
// asks the model at each look whether to close, open or reapply them.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

namespace ju_portmodel {

// The committed line settings of the port's group, as their texts give
// them: baud 0 and parity '?' when a text is missing.
struct Line {
  unsigned baud = 0;
  int data_bits = 0;
  char parity = '?';  // the first letter, upper case: N, E, O, M or S
  int stop_bits = 0;
};

// What the port manager runs, as last committed.
struct Committed {
  bool serving = false;  // both switches "yes" and a listener port
  int port = 0;          // the listener port, 0 when none (or out of range)
  Line line;             // the near end's
};

// Reads what the store file at path commits (through the store's one
// reader, with the parameter names of the library's own table). A store
// that cannot be read serves nothing.
Committed read_committed(const std::string &path);

// A port manager following the commits in one store file.
class Follower {
 public:
  explicit Follower(std::string store) : store_(std::move(store)) {}

  // Looks at the store: true when it changed since the last look, and the
  // new commit was read (the line settings are then to be applied again).
  bool look();
  [[nodiscard]] const Committed &committed() const { return committed_; }

  // Away for down_ms from now (a restart): nothing is served meanwhile.
  void go_away(int down_ms);
  [[nodiscard]] bool away() const;
  // True while the committed port is to be served now.
  [[nodiscard]] bool serves() const { return committed_.serving && !away(); }
  // True when a listener on port must close: nothing is to be served now,
  // or another port is committed (the listener moves).
  [[nodiscard]] bool must_close(int port) const { return !serves() || port != committed_.port; }
  // True when the caller, listening on nothing, is to listen on the
  // committed port: it is served, and did not fail to listen on it since
  // the last commit.
  [[nodiscard]] bool should_open() const { return serves() && failed_port_ != committed_.port; }
  // The caller could not listen on the committed port: not tried again
  // until the next commit.
  void open_failed() { failed_port_ = committed_.port; }

 private:
  std::string store_;
  struct stat seen_ {};
  Committed committed_;
  int failed_port_ = 0;
  long long down_until_ = 0;
};

}  // namespace ju_portmodel
