// Times the port's whole cycle through the library and through its peers,
// and the port manager's descriptor request against a bare connect, in one
// run on the same terminal device. Run it where "/dev/ttyS1" is a terminal
// (scripts/bench sets that up with a pty).
#include <benchmark/benchmark.h>
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cycles.h"
#include "juserialport.h"
#include "juserialport.hpp"

namespace {

// The stand-in parameter service logs every call; its log is dropped now
// and then, outside the timed part.
constexpr int kLogDropInterval = 64;

template <bool (*Cycle)()>
void run_cycles(benchmark::State &state) {
  cycles::use_direct_backend();
  int n = 0;
  for (auto _ : state) {
    if (!Cycle()) {
      state.SkipWithError("a step of the cycle failed");
      break;
    }
    if (++n == kLogDropInterval) {
      state.PauseTiming();
      cycles::clear_service_log();
      state.ResumeTiming();
      n = 0;
    }
  }
}

void BM_Cycle_Termios(benchmark::State &state) { run_cycles<cycles::termios_cycle>(state); }
void BM_Cycle_Library(benchmark::State &state) { run_cycles<cycles::library_cycle>(state); }
void BM_Cycle_Backend(benchmark::State &state) { run_cycles<cycles::backend_cycle>(state); }
void BM_Cycle_Cpp(benchmark::State &state) { run_cycles<cycles::cpp_cycle>(state); }
void BM_Cycle_Libserialport(benchmark::State &state) {
  run_cycles<cycles::libserialport_cycle>(state);
}

// The probe cannot fail: a step that always succeeds.
bool probe_step() {
  cycles::service_probe();
  return true;
}

void BM_ServiceProbe(benchmark::State &state) { run_cycles<probe_step>(state); }

// Keeps `fd` as the newest descriptor of its kind and closes the one before.
bool replace_previous(int &previous, int fd) {
  if (previous >= 0) {
    close(previous);
  }
  previous = fd;
  return fd >= 0;
}

// Each iteration asks `request` for a descriptor and closes the one from
// before; the newest stays in `previous`.
template <typename Request>
void run_requests(benchmark::State &state, const char *what, int &previous, Request request) {
  for (auto _ : state) {
    const int fd = request();
    if (fd < 0) {
      state.SkipWithError((std::string(what) + " failed: " + strerror(errno)).c_str());
      break;
    }
    replace_previous(previous, fd);
  }
}

// A handle under the port manager, with the listener it connects to; port
// is nullptr (and the benchmark skipped) when there is none. The end cleans
// the handle up, which closes its newest descriptor, and goes back to the
// direct backend.
struct ManagedPort {
  explicit ManagedPort(benchmark::State &state) {
    cycles::use_port_manager(listener.port());
    port = listener.ok() ? ju_serial_init(0, nullptr) : nullptr;
    if (port == nullptr) {
      state.SkipWithError("no port-manager handle");
    }
  }
  ~ManagedPort() {
    if (port != nullptr) {
      ju_serial_cleanup(port);
      cycles::use_direct_backend();
    }
  }
  ManagedPort(const ManagedPort &) = delete;
  ManagedPort &operator=(const ManagedPort &) = delete;
  cycles::Listener listener;
  JUSerialPort *port = nullptr;
};

// Each request's descriptor is closed by the next iteration, one close per
// iteration for both; the handle owns the last one and closes it itself.
void BM_GetFd_Library(benchmark::State &state) {
  ManagedPort managed(state);
  if (managed.port == nullptr) {
    return;
  }
  int previous = -1;
  run_requests(state, "ju_serial_get_fd", previous,
               [&managed] { return ju_serial_get_fd(managed.port, nullptr); });
}

// The same through the C++ interface: each request hands the previous
// descriptor over, and it is closed as it goes.
void BM_GetFd_Cpp(benchmark::State &state) {
  cycles::Listener listener;
  cycles::use_port_manager(listener.port());
  std::error_code ec;
  juserial::Port port = listener.ok() ? juserial::Port::open(0, ec) : juserial::Port();
  if (!port) {
    state.SkipWithError("no port-manager handle");
    return;
  }
  for (auto _ : state) {
    if (!port.request_fd(ec).fd) {
      state.SkipWithError(("request_fd failed: " + std::string(strerror(errno))).c_str());
      break;
    }
  }
  port = juserial::Port();
  cycles::use_direct_backend();
}

void BM_GetFd_Connect(benchmark::State &state) {
  cycles::Listener listener;
  if (!listener.ok()) {
    state.SkipWithError("no listener");
    return;
  }
  int previous = -1;
  run_requests(state, "connect", previous,
               [&listener] { return cycles::bare_connect(listener.port()); });
  if (previous >= 0) {
    close(previous);
  }
}

// Paired runs: every iteration does both pieces of work, in alternating
// order, and times each; the ratio of the two sums is free of the drift
// between two separate benchmarks (load from elsewhere, sockets piling up).
double now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

template <typename Work>
bool timed(Work &work, double &total) {
  const double start = now_ns();
  const bool ok = work();
  total += now_ns() - start;
  return ok;
}

// `work` against `floor`: counters measured_ns, floor_ns, ratio.
template <typename Work, typename Floor>
void run_paired(benchmark::State &state, Work work, Floor floor) {
  double work_ns = 0;
  double floor_ns = 0;
  bool flip = false;
  int n = 0;
  for (auto _ : state) {
    const bool ok = flip ? timed(floor, floor_ns) && timed(work, work_ns)
                         : timed(work, work_ns) && timed(floor, floor_ns);
    if (!ok) {
      state.SkipWithError(("a step failed: " + std::string(strerror(errno))).c_str());
      break;
    }
    flip = !flip;
    if (++n == kLogDropInterval) {
      cycles::clear_service_log();
      n = 0;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["measured_ns"] = work_ns / iterations;
  state.counters["floor_ns"] = floor_ns / iterations;
  state.counters["ratio"] = floor_ns > 0 ? work_ns / floor_ns : 0;
}

template <bool (*Cycle)()>
void BM_Paired_Cycle(benchmark::State &state) {
  cycles::use_direct_backend();
  run_paired(state, Cycle, cycles::termios_cycle);
}

// The part of the cycle that the floor has no counterpart for: the eight
// stores, each under the handle's lock.
void BM_Setters(benchmark::State &state) {
  cycles::use_direct_backend();
  JUSerialPort *port = ju_serial_init(0, nullptr);
  if (port == nullptr) {
    state.SkipWithError("no handle");
    return;
  }
  for (auto _ : state) {
    if (!cycles::apply_settings(port)) {
      state.SkipWithError("a setter failed");
      break;
    }
  }
  ju_serial_cleanup(port);
}

// Each piece closes the descriptor of its kind from the iteration before,
// one close in each; the handle closes its last one at cleanup.
void BM_Paired_GetFd(benchmark::State &state) {
  ManagedPort managed(state);
  if (managed.port == nullptr) {
    return;
  }
  int library_fd = -1;  // the handle closes the last one
  int bare_fd = -1;
  auto library = [&] {
    return replace_previous(library_fd, ju_serial_get_fd(managed.port, nullptr));
  };
  auto bare = [&] {
    return replace_previous(bare_fd, cycles::bare_connect(managed.listener.port()));
  };
  run_paired(state, library, bare);
  if (bare_fd >= 0) {
    close(bare_fd);
  }
}

// The C++ interface against the C calls it wraps, in one run: the whole
// direct cycle, and the port manager's descriptor request, where the C side
// closes the previous descriptor by hand and the C++ side lets the handed
// over one go.
void BM_Paired_Cpp(benchmark::State &state) {
  cycles::use_direct_backend();
  run_paired(state, cycles::cpp_cycle, cycles::library_cycle);
}

void BM_Paired_CppGetFd(benchmark::State &state) {
  cycles::Listener listener;
  cycles::use_port_manager(listener.port());
  std::error_code ec;
  juserial::Port cpp = listener.ok() ? juserial::Port::open(0, ec) : juserial::Port();
  JUSerialPort *port = cpp ? ju_serial_init(0, nullptr) : nullptr;
  if (port == nullptr) {
    state.SkipWithError("no port-manager handle");
    return;
  }
  int c_fd = -1;
  auto c_request = [&] { return replace_previous(c_fd, ju_serial_get_fd(port, nullptr)); };
  auto cpp_request = [&] { return static_cast<bool>(cpp.request_fd(ec).fd); };
  run_paired(state, cpp_request, c_request);
  ju_serial_cleanup(port);  // closes c_fd
  cpp = juserial::Port();
  cycles::use_direct_backend();
}

}  // namespace

BENCHMARK(BM_Cycle_Termios);
BENCHMARK(BM_Cycle_Library);
BENCHMARK(BM_Cycle_Backend);
BENCHMARK(BM_Cycle_Cpp);
BENCHMARK(BM_Cycle_Libserialport);
BENCHMARK(BM_ServiceProbe);
BENCHMARK(BM_Setters);
BENCHMARK(BM_GetFd_Connect);
BENCHMARK(BM_GetFd_Library);
BENCHMARK(BM_GetFd_Cpp);
BENCHMARK_TEMPLATE(BM_Paired_Cycle, cycles::library_cycle)->Name("BM_Paired_Library");
BENCHMARK_TEMPLATE(BM_Paired_Cycle, cycles::backend_cycle)->Name("BM_Paired_Backend");
BENCHMARK_TEMPLATE(BM_Paired_Cycle, cycles::libserialport_cycle)->Name("BM_Paired_Libserialport");
BENCHMARK(BM_Paired_GetFd);
BENCHMARK(BM_Paired_Cpp);
BENCHMARK(BM_Paired_CppGetFd);

BENCHMARK_MAIN();
