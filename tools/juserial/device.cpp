#include "device.h"

#include <string>

#include "readback.h"

namespace tool {

namespace {

// The value as show prints it: in words, or the text as it stands, marked.
std::string shown(int setting, const Reading &r) {
  // Callers skip kNotRun before they get here, so the default branch formats text that was read
  // but matched no known value.
  switch (r.found) {
    case Found::kValue:
      return value_word(setting, r.value);
    case Found::kAbsent:
      return "[absent]";
    default:
      return "\"" + printable(r.text) + "\" [unknown]";
  }
}

// The direct backend's attributes, on the port's own descriptor.
bool read_attributes(juserial::Port *port, PortState *state) {
  std::error_code ec;
  // data stays in scope until read_direct has returned, because the raw descriptor number is taken
  // from it.
  const juserial::FdRequest data = port->request_fd(ec);
  if (ec) {
    report("opening the port", ec);
    return false;
  }
  return read_direct(data.fd.get(), state);
}

void print_backend(bool port_manager, FILE *out) {
  if (port_manager) {
    fprintf(out, "backend: port manager (the parameter service holds \"root.PortManager\")\n");
  } else {
    fprintf(out, "backend: direct (no \"root.PortManager\" group; the port is %s)\n", kDevice);
  }
}

}  // namespace

// Frees the error it is given. g_clear_error resets this parameter alone, so the caller's own
// pointer is stale afterwards. A null error prints a fixed text.
int report(const char *what, GError *error) {
  fprintf(stderr, "juserial: %s: %s\n", what,
          error != nullptr ? error->message : "failed without a message");
  g_clear_error(&error);
  return kExitFailure;
}

int report(const char *what, const std::error_code &ec) {
  fprintf(stderr, "juserial: %s: %s\n", what, ec.message().c_str());
  return kExitFailure;
}

int report_unavailable(const char *what, const std::error_code &ec, bool port_manager,
                       bool disabled) {
  report(what, ec);
  fprintf(stderr, "juserial: %s\n", why_unavailable(port_manager).c_str());
  // The port manager serves no connection while the port is switched off.
  if (disabled) {
    fprintf(stderr,
            "juserial: the port is disabled (enable: off); enable it with 'juserial apply "
            "--enable', or add --enable to this command\n");
  }
  // Inside juserial-sim the simulated device itself failed: no hint to use it.
  if (getenv("JU_SIM_DIR") == nullptr) {
    fprintf(stderr,
            "juserial: on a PC, run it on a simulated device: juserial-sim run -- juserial show\n");
  }
  return kExitFailure;
}

// *port is assigned even when opening fails, so whatever it held before is replaced; go by the
// return value.
bool open_port(bool port_manager, juserial::Port *port) {
  std::error_code ec;
  *port = juserial::Port::open(0, ec);
  if (ec) report_unavailable("opening the port", ec, port_manager);
  return !ec;
}

bool committed_disabled() {
  PortState state;
  read_port_manager(&state);
  const Reading &enable = state.settings[kEnable];
  return enable.found == Found::kValue && enable.value == 0;
}

int show(Format format, FILE *out) {
  // The port manager's parameters are read without opening the port: the
  // library's binding writes parameters.
  const bool port_manager = port_manager_present();
  PortState state;
  if (port_manager) {
    read_port_manager(&state);
  } else {
    juserial::Port port;
    if (!open_port(false, &port) || !read_attributes(&port, &state)) return kExitFailure;
  }

  // In this format out carries nothing but key=value lines; the reasons for unknown or absent
  // settings go to stderr, so a script can parse the output. A kNotRun setting is left out without
  // a message.
  if (format == Format::kKeyValue) {
    for (int s = 0; s < kSettingCount; ++s) {
      const Reading &r = state.settings[s];
      if (r.found == Found::kValue) {
        fprintf(out, "%s=%s\n", kSettings[s].key, value_word(s, r.value).c_str());
      } else if (r.found == Found::kUnknown) {
        fprintf(out, "%s=%s\n", kSettings[s].key, printable(r.text).c_str());
        fprintf(stderr, "juserial: %s: %s\n", kSettings[s].key, r.source.c_str());
      } else if (r.found == Found::kAbsent) {
        fprintf(stderr, "juserial: %s: %s\n", kSettings[s].key, r.source.c_str());
      }
    }
    return kExitOk;
  }
  print_backend(port_manager, out);
  for (int s = 0; s < kSettingCount; ++s) {
    const Reading &r = state.settings[s];
    if (r.found == Found::kNotRun) continue;
    const std::string head = std::string(kSettings[s].key) + ": " + shown(s, r);
    fprintf(out, "%-24s %s\n", head.c_str(), r.source.c_str());
  }
  for (const auto &[head, source] : state.facts) {
    fprintf(out, "%-24s %s\n", head.c_str(), source.c_str());
  }
  return kExitOk;
}

int apply(const Change &change, bool port_manager, FILE *out, juserial::Port *port) {
  const char *prefix = out == stderr ? "juserial: " : "";
  // The port manager's parameters are read before the library binds them.
  PortState now;
  if (port_manager) read_port_manager(&now);
  if (!open_port(port_manager, port)) return kExitFailure;
  // --defaults needs nothing of the port: a port whose attributes cannot be
  // read is still given them.
  if (!port_manager && !read_attributes(port, &now) && !change.defaults) return kExitFailure;

  Values asked = kDefaults;
  bool keepable = true;
  for (int s = 0; s < kSettingCount; ++s) {
    const Reading &r = now.settings[s];
    if (change.value[s]) {
      asked[s] = *change.value[s];
    } else if (!change.defaults && r.found == Found::kValue) {
      asked[s] = r.value;
    } else if (!change.defaults && r.found == Found::kUnknown) {
      fprintf(stderr, "juserial: %s: %s; juserial cannot keep it: name %s, or use --defaults\n",
              kSettings[s].key, r.source.c_str(), kSettings[s].key);
      keepable = false;
    }
  }
  if (!keepable) return kExitFailure;

  if (change.value[kBaud] && runs_as(kBaud, asked[kBaud]) != asked[kBaud]) {
    fprintf(stderr,
            "juserial: the device does not support %" G_GINT64_FORMAT
            " baud; the port will run at %" G_GINT64_FORMAT " baud\n",
            asked[kBaud], runs_as(kBaud, asked[kBaud]));
  }
  for (const int s : {kDataBits, kStopBits}) {
    if (change.value[s] && runs_as(s, asked[s]) != asked[s]) {
      fprintf(stderr,
              "juserial: the device does not support %" G_GINT64_FORMAT
              " %s bits; the port will run with %" G_GINT64_FORMAT "\n",
              asked[s], s == kDataBits ? "data" : "stop", runs_as(s, asked[s]));
    }
  }
  bool ignored = false;
  for (int s = 0; s < kSettingCount; ++s) {
    if (change.value[s] && !port_manager && !kSettings[s].direct) ignored = true;
    if (change.value[s] && port_manager && now.settings[s].found == Found::kAbsent) {
      fprintf(stderr, "juserial: note: %s: %s, so the library does not write it\n",
              kSettings[s].key, now.settings[s].source.c_str());
    }
  }
  if (ignored) {
    fprintf(stderr,
            "juserial: note: the direct backend (%s) ignores port mode, bias, termination and "
            "enable\n",
            kDevice);
  }

  // What changes, as "old -> new". The port manager's 3-second sync is not
  // run for nothing unless --force asks for it; a sync of the direct backend
  // is quick and also makes the line raw, which the attributes read here do
  // not show, so it always runs, as it does before a data command.
  std::string changes;
  for (int s = 0; s < kSettingCount; ++s) {
    const Reading &r = now.settings[s];
    const Value runs = runs_as(s, asked[s]);
    if (r.found == Found::kNotRun || r.found == Found::kAbsent ||
        (r.found == Found::kValue && r.value == runs)) {
      continue;
    }
    changes += std::string(prefix) + kSettings[s].key + ": " + shown(s, r) + " -> " +
               value_word(s, runs) + "\n";
  }
  if (changes.empty() && !change.force && port_manager && out != stderr) {
    fprintf(out, "%sno change\n", prefix);
    return kExitOk;
  }

  if (port_manager) {
    fprintf(stderr,
            "juserial: applying the settings; the port manager takes 3 seconds to "
            "reconfigure the port...\n");
  }
  if (const std::error_code ec = port->apply(to_settings(asked))) {
    return report("applying the settings", ec);
  }
  fputs(changes.empty() ? (std::string(prefix) + "no change\n").c_str() : changes.c_str(), out);
  fflush(out);

  // A driver may keep what it cannot run and still let tcsetattr succeed.
  if (!port_manager) {
    PortState after;
    if (!read_attributes(port, &after)) return kExitFailure;
    bool runs_asked = true;
    for (int s = 0; s < kSettingCount; ++s) {
      const Reading &r = after.settings[s];
      const Value runs = runs_as(s, asked[s]);
      if (r.found == Found::kNotRun || (r.found == Found::kValue && r.value == runs)) continue;
      fprintf(stderr, "juserial: the port does not run %s %s: it runs %s (%s)\n", kSettings[s].key,
              value_word(s, runs).c_str(), shown(s, r).c_str(), r.source.c_str());
      runs_asked = false;
    }
    if (!runs_asked) return kExitFailure;
  }
  if (out == stderr) fprintf(stderr, "juserial: settings applied\n");
  return kExitOk;
}

}  // namespace tool
