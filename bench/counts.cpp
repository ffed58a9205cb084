// Counts what the library asks of the heap and of the parameter service,
// per call and per handle, for both backends, and what a handle costs in
// memory; prints one JSON object. Machine noise plays no part: the counts
// come from the interposed allocator (alloc_counter) and from the stand-in
// parameter service's call log. The port-manager sync's 3-second pause is
// answered at once by the interposed sleep().
//
// Usage: ju_counts   (where "/dev/ttyS1" is a terminal; scripts/bench)
#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "cycles.h"
#include "hooks.h"
#include "juserialport.h"
#include "juserialport.hpp"
#include "velmo.h"

namespace {

constexpr int kRounds = 50;          // cycles measured per backend
constexpr int kDirectHandles = 500;  // each one holds the terminal open
constexpr int kManagerHandles = 1000;

const char *const kOpNames[] = {"any",        "options_reset", "param_get",   "param_set",
                                "group_open", "group_read",    "group_close", "commit"};

// Sums over the rounds of one phase of the cycle.
struct Phase {
  alloc_counter::Counts sum;
  unsigned service_calls[VELMO_OP_COUNT] = {};
  void add(const alloc_counter::Counts &c) {
    sum.own_allocs += c.own_allocs;
    sum.own_bytes += c.own_bytes;
    sum.own_frees += c.own_frees;
    sum.own_live_bytes += c.own_live_bytes;
    sum.client_allocs += c.client_allocs;
    sum.client_bytes += c.client_bytes;
    sum.client_texts_freed += c.client_texts_freed;
    sum.sleeps += c.sleeps;
    sum.sleep_seconds += c.sleep_seconds;
    for (int op = 0; op < VELMO_OP_COUNT; ++op) {
      service_calls[op] += velmo_sim_call_count(static_cast<VelmoOp>(op));
    }
  }
};

// Runs `work` as one counted phase.
template <typename Work>
auto measure(Phase &phase, Work work) {
  velmo_sim_clear_log();
  alloc_counter::start();
  auto result = work();
  phase.add(alloc_counter::stop());
  return result;
}

std::string phase_json(const Phase &p, int rounds) {
  auto per = [rounds](auto v) { return static_cast<double>(v) / rounds; };
  char buf[1024];
  snprintf(buf, sizeof buf,
           "{\"own_allocs\": %g, \"own_bytes\": %g, \"own_frees\": %g, \"own_live_bytes\": %g, "
           "\"client_allocs\": %g, \"client_bytes\": %g, \"client_texts_freed\": %g, "
           "\"sleeps\": %g, \"sleep_seconds\": %g, \"service_calls\": {",
           per(p.sum.own_allocs), per(p.sum.own_bytes), per(p.sum.own_frees),
           per(p.sum.own_live_bytes), per(p.sum.client_allocs), per(p.sum.client_bytes),
           per(p.sum.client_texts_freed), per(p.sum.sleeps), per(p.sum.sleep_seconds));
  std::string out = buf;
  for (int op = 0; op < VELMO_OP_COUNT; ++op) {
    snprintf(buf, sizeof buf, "%s\"%s\": %g", op ? ", " : "", kOpNames[op],
             per(p.service_calls[op]));
    out += buf;
  }
  return out + "}}";
}

struct Phases {
  Phase init, setters, sync, get_fd, cleanup;
};

// One warm-up cycle, then kRounds counted ones. Under the port manager the
// caller closes every descriptor but the handle's last.
bool count_cycles(Phases &phases, bool port_manager) {
  for (int round = -1; round < kRounds; ++round) {
    Phases scratch;
    Phases &into = round < 0 ? scratch : phases;
    JUSerialPort *port = measure(into.init, [] { return ju_serial_init(0, nullptr); });
    if (port == nullptr) {
      fprintf(stderr, "ju_counts: ju_serial_init failed\n");
      return false;
    }
    const bool set = measure(into.setters, [port] {
      return cycles::apply_settings(port, JU_SERIAL_PORTMODE_RS485, TRUE, TRUE);
    });
    const bool synced =
        measure(into.sync, [port] { return ju_serial_sync_port_settings(port, nullptr); });
    const int fd = measure(into.get_fd, [port] { return ju_serial_get_fd(port, nullptr); });
    measure(into.cleanup, [port] {
      ju_serial_cleanup(port);
      return 0;
    });
    if (!set || !synced || fd < 0) {
      fprintf(stderr, "ju_counts: a step of the %s cycle failed\n",
              port_manager ? "port-manager" : "direct");
      return false;
    }
  }
  return true;
}

// The same cycle through the C++ interface: open, apply (the eight stores
// and the sync), request_fd, the port's end.
struct CppPhases {
  Phase open, apply, request_fd, end;
};

bool count_cpp_cycles(CppPhases &phases) {
  for (int round = -1; round < kRounds; ++round) {
    CppPhases scratch;
    CppPhases &into = round < 0 ? scratch : phases;
    std::error_code ec;
    juserial::Port port;
    measure(into.open, [&] {
      port = juserial::Port::open(0, ec);
      return 0;
    });
    juserial::Settings settings;
    settings.mode = juserial::Mode::rs485;
    settings.baudrate = 115200;
    settings.bias = true;
    settings.termination = true;
    settings.enable = true;
    const std::error_code applied = measure(into.apply, [&] { return port.apply(settings); });
    std::error_code requested;
    const int fd = measure(into.request_fd, [&] { return port.request_fd(requested).fd.get(); });
    measure(into.end, [&port] {
      port = juserial::Port();
      return 0;
    });
    if (ec || applied || fd < 0) {
      fprintf(stderr, "ju_counts: a step of the C++ cycle failed\n");
      return false;
    }
  }
  return true;
}

Phase sum_of(std::initializer_list<const Phase *> parts) {
  Phase total;
  for (const Phase *part : parts) {
    total.sum.own_allocs += part->sum.own_allocs;
    total.sum.own_bytes += part->sum.own_bytes;
    total.sum.own_frees += part->sum.own_frees;
    total.sum.own_live_bytes += part->sum.own_live_bytes;
    total.sum.client_allocs += part->sum.client_allocs;
    total.sum.client_bytes += part->sum.client_bytes;
    total.sum.client_texts_freed += part->sum.client_texts_freed;
    total.sum.sleeps += part->sum.sleeps;
    total.sum.sleep_seconds += part->sum.sleep_seconds;
    for (int op = 0; op < VELMO_OP_COUNT; ++op) {
      total.service_calls[op] += part->service_calls[op];
    }
  }
  return total;
}

std::string phases_json(const Phases &p) {
  // The handle itself (init, setters, cleanup), and the whole cycle.
  const Phase lifetime = sum_of({&p.init, &p.setters, &p.cleanup});
  const Phase cycle = sum_of({&p.init, &p.setters, &p.sync, &p.get_fd, &p.cleanup});
  return "{\"init\": " + phase_json(p.init, kRounds) +
         ", \"setters\": " + phase_json(p.setters, kRounds) +
         ", \"sync\": " + phase_json(p.sync, kRounds) +
         ", \"get_fd\": " + phase_json(p.get_fd, kRounds) +
         ", \"cleanup\": " + phase_json(p.cleanup, kRounds) +
         ", \"lifetime\": " + phase_json(lifetime, kRounds) +
         ", \"cycle\": " + phase_json(cycle, kRounds) + "}";
}

std::string cpp_phases_json(const CppPhases &p) {
  const Phase cycle = sum_of({&p.open, &p.apply, &p.request_fd, &p.end});
  return "{\"open\": " + phase_json(p.open, kRounds) +
         ", \"apply\": " + phase_json(p.apply, kRounds) +
         ", \"request_fd\": " + phase_json(p.request_fd, kRounds) +
         ", \"end\": " + phase_json(p.end, kRounds) + ", \"cycle\": " + phase_json(cycle, kRounds) +
         "}";
}

long resident_bytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) {
      resident = 0;
    }
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// n handles held at once: the library's own live heap, the allocator's
// bytes in use and the process's resident memory, each per handle.
std::string resident_json(int n) {
  std::vector<JUSerialPort *> ports;
  ports.reserve(static_cast<size_t>(n));
  velmo_sim_clear_log();
  malloc_trim(0);
  const long rss_before = resident_bytes();
  const size_t heap_before = mallinfo2().uordblks;
  long own_live = 0;
  for (int i = 0; i < n; ++i) {
    alloc_counter::start();
    JUSerialPort *port = ju_serial_init(0, nullptr);
    own_live += alloc_counter::stop().own_live_bytes;
    velmo_sim_clear_log();  // the stand-in's log is not the handle's
    if (port == nullptr) {
      break;
    }
    ports.push_back(port);
  }
  const size_t heap_after = mallinfo2().uordblks;
  const long rss_after = resident_bytes();
  const int held = static_cast<int>(ports.size());
  for (JUSerialPort *port : ports) {
    ju_serial_cleanup(port);
  }
  char buf[256];
  snprintf(buf, sizeof buf,
           "{\"handles\": %d, \"own_live_bytes\": %.1f, \"heap_in_use\": %.1f, \"rss\": %.1f}",
           held, static_cast<double>(own_live) / held,
           (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / held,
           static_cast<double>(rss_after - rss_before) / held);
  return held == n ? buf : "null";
}

}  // namespace

int main() {
  hooks::state().real_tty = true;  // this run's "/dev/ttyS1" is the terminal to count on
  if (!alloc_counter::available()) {
    fprintf(stderr, "ju_counts: the allocator is not interposed here (sanitizer or valgrind)\n");
    return 1;
  }
  struct rlimit files = {};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  Phases direct, manager;
  CppPhases cpp_direct, cpp_manager;
  cycles::use_direct_backend();
  if (!count_cycles(direct, false) || !count_cpp_cycles(cpp_direct)) {
    return 1;
  }
  const std::string direct_resident = resident_json(kDirectHandles);

  cycles::Listener listener;
  cycles::use_port_manager(listener.port());
  if (!listener.ok() || !count_cycles(manager, true) || !count_cpp_cycles(cpp_manager)) {
    return 1;
  }
  const std::string manager_resident = resident_json(kManagerHandles);
  cycles::use_direct_backend();

  printf("{\"rounds\": %d,\n \"direct\": %s,\n \"port_manager\": %s,\n", kRounds,
         phases_json(direct).c_str(), phases_json(manager).c_str());
  printf(" \"cpp\": {\"direct\": %s, \"port_manager\": %s},\n", cpp_phases_json(cpp_direct).c_str(),
         cpp_phases_json(cpp_manager).c_str());
  printf(" \"resident\": {\"direct\": %s, \"port_manager\": %s}}\n", direct_resident.c_str(),
         manager_resident.c_str());
  return 0;
}
