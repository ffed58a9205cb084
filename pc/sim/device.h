// The simulated device: the stand-in's store, the line, the port manager or
// "/dev/ttyS1", the peer on the line's far end and the control socket, all
// stopped in reverse order when it goes.
#pragma once

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "far-end.h"
#include "line.h"
#include "port-manager.h"
#include "simdevice.h"

namespace jusim {

enum class Backend { kPortManager, kDirect };
enum class Far { kEcho, kPty, kModbus };

// Scratch directories are named kDirPrefix + the owner's pid + "-XXXXXX".
inline constexpr char kDirPrefix[] = "juserial-sim-";

// Where the stand-in client, the namespace helper, the library and the
// examples are.
struct Paths {
  std::string uart_attributes;  // the library preloaded into COMMAND on the direct backend
  std::string standin_dir;
  std::string with_ttys1;
  std::string library_dir;
  std::string examples_dir;
};

// What COMMAND's LD_LIBRARY_PATH starts with: the stand-in, then the library.
std::string libraries(const Paths &paths);

// Not copied: its parts are not.
class Device {
 public:
  ~Device();

  // Starts the device; false with the reason in *why.
  // paced: bytes cross the line no faster than its settings allow;
  // far_slave: the Modbus far end's unit address.
  bool start(Backend chosen, Far far, const std::optional<LineSettings> &far_line, bool paced,
             int far_slave, const Paths &paths, std::string *why);

  // The device's directory.
  const std::string &path() const { return dir.path; }
  // NAME=value for the program on the device.
  const std::vector<std::string> &env() const { return environment; }
  // The words before COMMAND (the namespace helper).
  const std::vector<std::string> &prefix() const { return command_prefix; }

 private:
  bool mismatched() const;
  // The line settings the near end runs: the committed ones, or what
  // "/dev/ttyS1" holds (its pty and the record of uart-attributes.c).
  LineSettings near_settings() const;
  bool set_tty_defaults(std::string *why);
  bool namespace_works(const std::string &helper, std::string *why);
  std::string inject(const std::string &request);

  // First, so that it goes last. The owner's pid in the name: a later
  // juserial-sim removes the directory of one that was killed.
  TempDir dir{std::string(kDirPrefix) + std::to_string(getpid())};
  Backend backend = Backend::kPortManager;
  std::optional<LineSettings> far_settings;
  Line line;
  std::unique_ptr<PortManager> port_manager;
  ModbusServer modbus;
  guint far_watch = 0;
  EchoPeer echo;
  ControlServer control{[this](const std::string &request) { return inject(request); }};
  std::string store;
  std::vector<std::string> environment;
  std::vector<std::string> command_prefix;
};

}  // namespace jusim
