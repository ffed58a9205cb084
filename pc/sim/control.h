// The control socket through which `inject` reaches a running device: a
// unix socket in the device's directory that takes one request line and
// answers one reply line. Both ends are here.
#pragma once

#include <glib.h>

#include <functional>
#include <string>

namespace jusim {

// The device's end: answers each request with what handle returns.
class ControlServer {
 public:
  explicit ControlServer(std::function<std::string(const std::string &)> handle);
  ~ControlServer();
  ControlServer(const ControlServer &) = delete;
  ControlServer &operator=(const ControlServer &) = delete;

  // Listens in dir; false with the reason in *why.
  bool listen(const std::string &dir, std::string *why);

 private:
  static gboolean on_client(gint fd, GIOCondition condition, gpointer data);
  std::function<std::string(const std::string &)> handler;
  int fd = -1;
  guint watch = 0;
};

// inject's end: sends request to the device in dir. False when no device
// listens there; else true with its reply in *reply ("" when none came).
bool control_request(const std::string &dir, const std::string &request, std::string *reply);

}  // namespace jusim
