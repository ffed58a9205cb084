// The Modbus RTU request round trip (read 10 holding registers) on one pty
// line, three ways, in alternating blocks so that load on the machine falls
// on all three alike:
//  - floor: libmodbus opens "/dev/ttyS1" itself (modbus_connect);
//  - direct: libmodbus on the direct backend's descriptor of the same pty;
//  - port manager: libmodbus on ju_serial_get_fd's connection to ser2net,
//    which bridges to the same pty.
// The library's two ways discard pending input before each request, as an
// application must (ju_serial_discard_input). The far end is a libmodbus
// RTU server on the pty's other end, in a thread of this program
// (bench/rtu_server).
//
// Usage (inside pc/with-ttyS1): ju_modbus_rtt FAR_PTY ROUNDS REQUESTS
// Prints JSON: per way the median and the 10th and 90th percentiles in µs,
// and the median over rounds of each way's ratio to that round's floor.
#include <errno.h>
#include <modbus.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cycles.h"
#include "juserialport.h"
#include "rtu_server.h"
#include "simdevice.h"

namespace {

constexpr int kRegisters = 10;
constexpr int kWarmup = 2;  // requests at the start of each block left out

double now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

modbus_t *rtu(const char *path) {
  modbus_t *ctx = modbus_new_rtu(path, 115200, 'N', 8, 1);
  if (ctx != nullptr) {
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 1, 0);
  }
  return ctx;
}

// One block of requests on ctx; false when one failed.
bool block(modbus_t *ctx, int fd, int requests, std::vector<double> &samples) {
  uint16_t values[kRegisters];
  for (int i = 0; i < requests + kWarmup; ++i) {
    const double start = now_us();
    if ((fd >= 0 && !ju_serial_discard_input(fd)) ||
        modbus_read_registers(ctx, 0, kRegisters, values) != kRegisters) {
      std::fprintf(stderr, "ju_modbus_rtt: %s\n", modbus_strerror(errno));
      return false;
    }
    if (i >= kWarmup) samples.push_back(now_us() - start);
  }
  return true;
}

std::string load_average() {
  double a = 0, b = 0, c = 0;
  FILE *f = std::fopen("/proc/loadavg", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%lf %lf %lf", &a, &b, &c) != 3) a = b = c = 0;
    std::fclose(f);
  }
  char text[64];
  std::snprintf(text, sizeof text, "[%.2f, %.2f, %.2f]", a, b, c);
  return text;
}

// All CPUs' time so far in clock ticks, and how much of it was busy (not
// idle, not waiting for I/O): the first line of /proc/stat.
struct CpuTime {
  unsigned long long total = 0, busy = 0;
};

CpuTime cpu_time() {
  CpuTime t;
  unsigned long long v[8] = {};
  FILE *f = std::fopen("/proc/stat", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7]) == 8) {
      for (unsigned long long x : v) t.total += x;
      t.busy = t.total - v[3] - v[4];  // idle, iowait
    }
    std::fclose(f);
  }
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ju_modbus_rtt FAR_PTY ROUNDS REQUESTS\n");
    return 2;
  }
  const int rounds = std::atoi(argv[2]);
  const int requests = std::atoi(argv[3]);
  const std::string load_before = load_average();
  // The load average moves every 5 s, a run may be shorter: the CPUs' busy
  // share over the run itself says how loaded the machine was meanwhile.
  const CpuTime cpu_before = cpu_time();
  bench::RtuServer far(argv[1]);  // answers at once
  jusim::TempDir dir("ju-modbus-rtt");
  jusim::Ser2net ser2net(dir.path, cycles::kDevice);
  modbus_t *floor = rtu(cycles::kDevice);
  if (!far.ok() || !ser2net.ok || floor == nullptr || modbus_connect(floor) != 0) {
    std::fprintf(stderr, "ju_modbus_rtt: no far end, ser2net or %s\n", cycles::kDevice);
    return 1;
  }

  cycles::use_direct_backend();
  JUSerialPort *direct = ju_serial_init(0, nullptr);
  cycles::use_port_manager(ser2net.port);
  JUSerialPort *pm = ju_serial_init(0, nullptr);
  modbus_t *direct_ctx = rtu("/dev/ttyS1");
  modbus_t *pm_ctx = rtu("/dev/ttyS1");
  const int direct_fd = ju_serial_get_fd(direct, nullptr);
  if (direct == nullptr || pm == nullptr || direct_ctx == nullptr || pm_ctx == nullptr ||
      direct_fd < 0 || !ju_serial_sync_port_settings(direct, nullptr)) {
    std::fprintf(stderr, "ju_modbus_rtt: the library's port could not be opened\n");
    return 1;
  }
  modbus_set_socket(direct_ctx, direct_fd);

  // Ways: 0 floor, 1 direct, 2 port manager; the order turns every round.
  std::vector<double> all[3];
  std::vector<double> ratios[3];
  bool ok = true;
  int pm_fd = -1;
  for (int r = 0; r < rounds && ok; ++r) {
    double round_median[3] = {0, 0, 0};
    for (int k = 0; k < 3 && ok; ++k) {
      const int way = (r + k) % 3;
      std::vector<double> samples;
      if (way == 0) {
        ok = block(floor, -1, requests, samples);
      } else if (way == 1) {
        ok = block(direct_ctx, direct_fd, requests, samples);
      } else {
        // ser2net reads the pty while a client is connected, and only then.
        const int fd = ju_serial_get_fd(pm, nullptr);
        if (pm_fd >= 0) close(pm_fd);  // handed over by the request
        pm_fd = fd;
        ok = fd >= 0 && modbus_set_socket(pm_ctx, fd) == 0;
        for (int i = 0; ok && i < 500 && !ser2net.device_open(); ++i) jusim::sleep_ms(2);
        ok = ok && block(pm_ctx, fd, requests, samples);
        shutdown(fd, SHUT_RDWR);
        for (int i = 0; ok && i < 500 && ser2net.device_open(); ++i) jusim::sleep_ms(2);
        ok = ok && !ser2net.device_open();
      }
      round_median[way] = quantile(samples, 0.5);
      all[way].insert(all[way].end(), samples.begin(), samples.end());
    }
    for (int way = 0; way < 3; ++way) ratios[way].push_back(round_median[way] / round_median[0]);
  }
  modbus_free(direct_ctx);  // each leaves its descriptor open
  modbus_free(pm_ctx);
  modbus_close(floor);
  modbus_free(floor);
  ju_serial_cleanup(pm);
  ju_serial_cleanup(direct);
  if (!ok) return 1;

  const char *names[3] = {"floor", "direct", "port_manager"};
  std::printf("{\"rounds\": %d, \"requests_per_block\": %d, \"warmup\": %d, \"registers\": %d,\n",
              rounds, requests, kWarmup, kRegisters);
  const CpuTime cpu_after = cpu_time();
  const unsigned long long ticks = cpu_after.total - cpu_before.total;
  std::printf(" \"load_before\": %s, \"load_after\": %s, \"cpu_busy_percent\": %.1f,\n",
              load_before.c_str(), load_average().c_str(),
              ticks == 0 ? 0.0 : 100.0 * double(cpu_after.busy - cpu_before.busy) / double(ticks));
  for (int way = 0; way < 3; ++way) {
    std::printf(
        " \"%s\": {\"median_us\": %.1f, \"p10_us\": %.1f, \"p90_us\": %.1f, \"samples\": %zu, "
        "\"paired_ratio\": %.3f, \"paired_ratio_min\": %.3f, \"paired_ratio_max\": %.3f}%s\n",
        names[way], quantile(all[way], 0.5), quantile(all[way], 0.1), quantile(all[way], 0.9),
        all[way].size(), quantile(ratios[way], 0.5), quantile(ratios[way], 0.0),
        quantile(ratios[way], 1.0), way == 2 ? "}" : ",");
  }
  return 0;
}
