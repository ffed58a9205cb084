#include "scan.h"

#include <stdio.h>
#include <unistd.h>

#include <optional>

#include "data.h"

namespace tool {

namespace {

constexpr int kBarWidth = 24;

// The scan's progress on stderr: on a terminal one line that is redrawn (a
// bar, done/total, the current setting, the time left as measured so far);
// otherwise a line per combination, with its result.
class Progress {
 public:
  Progress(bool quiet, size_t total)
      : quiet_(quiet),
        bar_(!quiet && isatty(STDERR_FILENO) != 0),
        total_(total),
        start_(now_ms()) {}

  // What runs now, before it is done.
  void now(size_t done, const std::string &what) {
    if (!bar_) return;
    std::string line = "\r\033[K[";
    const size_t filled = total_ == 0 ? 0 : done * kBarWidth / total_;
    line += std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
    line += std::to_string(done) + "/" + std::to_string(total_) + " " + what;
    if (done > 0) {
      const long long left = (now_ms() - start_) * static_cast<long long>(total_ - done) /
                             static_cast<long long>(done);
      line += ", " + time_left(left) + " left";
    }
    fputs(line.c_str(), stderr);
    fflush(stderr);
    shown_ = true;
  }

  // One combination is done.
  void done(size_t done, const std::string &what, const std::string &result) {
    if (quiet_ || bar_) return;
    fprintf(stderr, "juserial: scan %zu/%zu: %s: %s\n", done, total_, what.c_str(), result.c_str());
  }

  // Before other output, and at the end: the bar's line goes.
  void clear() {
    if (!shown_) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
  }

 private:
  static std::string time_left(long long ms) {
    const long long s = (ms + 999) / 1000;
    if (s < 60) return "about " + std::to_string(s) + " s";
    return "about " + std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  }
  bool quiet_, bar_;
  size_t total_;
  long long start_;
  bool shown_ = false;
};

// What a probe found, in the found: line.
std::string found_what(const Outcome &o, const std::vector<uint16_t> &registers,
                       const std::vector<uint8_t> &bits) {
  if (!o.ok()) {
    return "exception " + std::to_string(o.error - MODBUS_ENOBASE) + ", " + exception_name(o.error);
  }
  return "value " + std::to_string(registers.empty() ? bits.at(0) : registers.at(0));
}

// A probe's failure in a few words, for the progress lines.
std::string short_result(const Outcome &o, int timeout_ms) {
  if (o.error == ETIMEDOUT) return "no reply in " + std::to_string(timeout_ms) + " ms";
  if (!hint(o).empty()) return "a garbled reply";
  return modbus_strerror(o.error);
}

// The port runs `values` again after a scan that did not end in a hit.
void restore(Link *link, const Values &before, bool port_manager) {
  if (port_manager) {
    fprintf(stderr,
            "juserial: restoring the earlier settings; the port manager takes 3 seconds "
            "to reconfigure the port...\n");
  }
  if (const int err = link->apply(before)) {
    fprintf(stderr, "juserial: restoring the earlier settings (%s) failed: %s\n",
            line_settings(before).c_str(), g_strerror(err));
  } else {
    fprintf(stderr, "juserial: the port runs its earlier settings again: %s\n",
            line_settings(before).c_str());
  }
}

}  // namespace

int scan(const ScanRequest &q) {
  Link link;
  Values before{};
  if (link.open_for_scan(q.timeout_ms, &before) != kExitOk) return kExitFailure;
  const bool pm = link.port_manager();
  Values base = before;
  base[kDataBits] = 8;  // Modbus RTU's, unless named
  for (int s = 0; s < kSettingCount; ++s) {
    if (q.change.value[s]) base[s] = *q.change.value[s];
  }
  if (pm && base[kEnable] == 0) {
    say_not_enabled();
    return kExitFailure;
  }

  const size_t total = q.bauds.size() * q.parities.size() * q.stop_bits.size() * q.slaves.size();
  if (pm && !q.quiet) {
    fprintf(stderr,
            "juserial: %zu line settings to try; the port manager takes 3 seconds for each\n",
            q.bauds.size() * q.parities.size() * q.stop_bits.size());
  }
  Progress progress(q.quiet, total);
  std::optional<Values> first_hit;
  Values running = before;
  bool applied = false, failed = false;
  size_t done = 0;
  for (const Value baud : q.bauds) {
    for (const Value parity : q.parities) {
      for (const Value stop_bits : q.stop_bits) {
        if (failed || stop_requested() || (first_hit && !q.all)) break;
        Values v = base;
        v[kBaud] = baud;
        v[kParity] = parity;
        v[kStopBits] = stop_bits;
        const std::string setting = line_settings(v);
        progress.now(done, "applying " + setting);
        const int err = link.apply(v);
        applied = true;
        running = v;
        if (err == EINVAL) {
          // A driver that cannot run it (a pty has no parity): the other
          // settings may still find the device.
          for (const int slave : q.slaves) {
            progress.done(++done, setting + " slave " + std::to_string(slave),
                          "the port cannot run it");
          }
          continue;
        }
        if (err != 0) {
          progress.clear();
          fprintf(stderr, "juserial: applying %s: %s\n", setting.c_str(), g_strerror(err));
          failed = true;
          break;
        }
        // A reply garbled by wrong settings may still be on its way after
        // the checks failed: a few characters' time of quiet.
        const int settle_ms = std::max(50, static_cast<int>(55000 / baud));
        link.set_byte_timeout(std::max(20, static_cast<int>(55000 / baud)));
        for (const int slave : q.slaves) {
          if (stop_requested() || (first_hit && !q.all)) break;
          const std::string what = setting + " slave " + std::to_string(slave);
          progress.now(done, what);
          Probe probe;
          probe.slave = slave;
          probe.table = q.table;
          probe.address = q.address;
          std::vector<uint16_t> registers;
          std::vector<uint8_t> bits;
          const Outcome o = link.read(probe, &registers, &bits, settle_ms);
          ++done;
          if (o.ok() || *exception_name(o.error) != '\0') {
            progress.clear();
            printf("found: slave %d at %s (%s), reply in %s\n", slave, setting.c_str(),
                   found_what(o, registers, bits).c_str(), duration_text(o.us).c_str());
            fflush(stdout);
            progress.done(done, what, "found");
            if (!first_hit) first_hit = v;
            continue;
          }
          if (o.lost) {
            progress.clear();
            fprintf(stderr, "juserial: %s: %s\n", what.c_str(),
                    describe(o, slave, q.timeout_ms).c_str());
            failed = true;
            break;
          }
          progress.done(done, what, short_result(o, q.timeout_ms));
        }
      }
    }
  }
  progress.clear();

  if (stop_requested() || failed || !first_hit) {
    if (!failed && !stop_requested()) {
      fprintf(stderr, "juserial: no device answered at the %zu combinations tried\n", done);
    }
    if (applied) restore(&link, before, pm);
    return stop_requested() ? stopped_by_signal() : kExitFailure;
  }
  if (running != *first_hit) {
    if (pm) {
      fprintf(stderr,
              "juserial: applying the first hit's settings; the port manager takes 3 "
              "seconds to reconfigure the port...\n");
    }
    if (const int err = link.apply(*first_hit)) {
      fprintf(stderr, "juserial: applying %s: %s\n", line_settings(*first_hit).c_str(),
              g_strerror(err));
      return kExitFailure;
    }
  }
  fprintf(stderr, "juserial: the port runs %s now\n", line_settings(*first_hit).c_str());
  return kExitOk;
}

}  // namespace tool
