#!/usr/bin/env python3
"""Turns the results that scripts/bench collected into docs/performance.md
and the chart docs/performance-cycles.png.

Usage: bench/report.py RESULTS_DIR DOC PNG

RESULTS_DIR holds bench.json (Google Benchmark, JSON), strace-MODE-N.txt
(strace -c -f summaries for N = 0 and N = CYCLES), trace-MODE.txt (a full
trace of one cycle), counts.json (ju_counts), modbus.json (ju_modbus_rtt),
and native.so / armhf.so (the libraries, unstripped). Every figure in the document comes from these.
"""
import json
import os
import platform
import re
import subprocess
import sys

CYCLES = int(os.environ.get("JU_BENCH_CYCLES", "1000"))
GOAL_TIME_RATIO = 1.1
GOAL_CPP_RATIO = 1.02  # the C++ interface against the C calls it wraps
GOAL_ARMHF_BYTES = 24 * 1024
GOAL_TOOL_VS_MBPOLL = 1 / 3  # juserial modbus read against mbpoll, whole processes
GOAL_TOOL_VS_FLOOR = 3.0  # ... and against a plain libmodbus program

CYCLE_MODES = [
    ("termios", "hand-written termios (the floor)"),
    ("library", "the library, public calls"),
    ("backend", "the library's direct backend, without the probe"),
    ("libserialport", "libserialport"),
]
CONNECT_MODES = [
    ("connect", "hand-written socket + SO_KEEPALIVE + connect"),
    ("getfd", "ju_serial_get_fd (port manager)"),
]
# The C++ interface and the C calls it wraps.
CPP_MODES = [
    ("cpp", "the C++ interface: Port::open, apply, request_fd, the port's end"),
    ("cppgetfd", "Port::request_fd (port manager)"),
]
CPP_COUNTERPART = {"cpp": "library", "cppgetfd": "getfd"}
CPP_PAIRED_NAMES = {"cpp": "BM_Paired_Cpp", "cppgetfd": "BM_Paired_CppGetFd"}
BENCH_NAMES = {
    "cpp": "BM_Cycle_Cpp",
    "cppgetfd": "BM_GetFd_Cpp",
    "termios": "BM_Cycle_Termios",
    "library": "BM_Cycle_Library",
    "backend": "BM_Cycle_Backend",
    "libserialport": "BM_Cycle_Libserialport",
    "probe": "BM_ServiceProbe",
    "connect": "BM_GetFd_Connect",
    "getfd": "BM_GetFd_Library",
    "setters": "BM_Setters",
}
# Paired runs: both pieces of work in every iteration, alternating order.
PAIRED_NAMES = {
    "library": "BM_Paired_Library",
    "backend": "BM_Paired_Backend",
    "libserialport": "BM_Paired_Libserialport",
    "getfd": "BM_Paired_GetFd",
}


def run(*cmd):
    try:
        return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def package_version(name):
    return run("dpkg-query", "-W", "-f=${Version}", name)


# ---- Google Benchmark ----------------------------------------------------

def load_bench(path):
    with open(path) as f:
        data = json.load(f)
    errors = [b["name"] for b in data["benchmarks"] if b.get("error_occurred")]
    if errors:
        sys.exit("report: benchmarks failed: " + ", ".join(sorted(set(errors))))
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    stats = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate":
            continue
        name = b["run_name"]
        agg = b["aggregate_name"]
        if agg == "cv":
            stats.setdefault(name, {})["cv"] = b["real_time"]
        elif agg in ("median", "mean"):
            stats.setdefault(name, {})[agg] = b["real_time"] * scale[b["time_unit"]]
            stats[name]["repetitions"] = b.get("repetitions", 0)
            if agg == "median" and "ratio" in b:
                stats[name]["ratio"] = b["ratio"]
                stats[name]["floor_ns"] = b["floor_ns"]
                stats[name]["measured_ns"] = b["measured_ns"]
    return data["context"], stats


def median(stats, key):
    return stats[BENCH_NAMES[key]]["median"]


# ---- strace ----------------------------------------------------------------

def strace_summary(path):
    calls = {}
    with open(path) as f:
        for line in f:
            tokens = line.split()
            if len(tokens) < 5 or not tokens[0][0].isdigit() or tokens[-1] == "total":
                continue
            errors = int(tokens[4]) if len(tokens) == 6 else 0
            calls[tokens[-1]] = (int(tokens[3]), errors)
    return calls


def per_cycle(results, mode):
    base = strace_summary(os.path.join(results, f"strace-{mode}-0.txt"))
    full = strace_summary(os.path.join(results, f"strace-{mode}-{CYCLES}.txt"))
    out = {}
    for name, (calls, errors) in full.items():
        c0, e0 = base.get(name, (0, 0))
        calls_per = (calls - c0) / CYCLES
        errors_per = (errors - e0) / CYCLES
        if calls_per > 0:
            out[name] = (calls_per, errors_per)
    return out


def one_cycle_trace(results, mode):
    """The calls between the two getppid() marks of a run with one cycle."""
    path = os.path.join(results, f"trace-{mode}.txt")
    lines, inside = [], False
    with open(path) as f:
        for line in f:
            line = re.sub(r"^\d+\s+", "", line.strip())  # pid column of -f
            if line.startswith("getppid("):
                if inside:
                    break
                inside = True
                continue
            if inside and not line.startswith("+++") and not line.startswith("---"):
                # Addresses and the listener's port change from run to run.
                line = re.sub(r"0x[0-9a-f]{6,}", "0x...", line)
                line = re.sub(r"htons\(\d+\)", "htons(PORT)", line)
                lines.append(line)
    return lines


def fmt_count(x):
    return f"{x:g}" if abs(x - round(x)) > 1e-9 else str(int(round(x)))


# ---- footprint ------------------------------------------------------------

def footprint(path, prefix):
    stripped = path + ".stripped"
    subprocess.run([prefix + "strip", "--strip-all", "-o", stripped, path], check=True)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        run(prefix + "readelf", "-d", stripped))
    sizes = run(prefix + "size", stripped).splitlines()[-1].split()
    info = {
        "unstripped": os.path.getsize(path),
        "stripped": os.path.getsize(stripped),
        "text": int(sizes[0]), "data": int(sizes[1]), "bss": int(sizes[2]),
        "needed": needed,
    }
    os.remove(stripped)
    return info


def kib(n):
    return f"{n / 1024:.1f} KiB"


# ---- the figures, the goals and the page ------------------------------------
#
# load_results reads every figure once; judge_goals sets them against the
# goals; each *_section writes one part of the page from the figures it names,
# and write_page puts the parts together.

def verdict(met, detail):
    return ("met" if met else "**missed**") + (f" ({detail})" if detail else "")


def load_results(results):
    """Every figure that the goals and the page use, by name, read from RESULTS_DIR."""
    context, stats = load_bench(os.path.join(results, "bench.json"))
    with open(os.path.join(results, "counts.json")) as f:
        counts = json.load(f)
    with open(os.path.join(results, "modbus.json")) as f:
        modbus = json.load(f)
    tool = None  # juserial modbus (bench/modbus-process.sh)
    if os.path.exists(os.path.join(results, "modbus-tool.json")):
        with open(os.path.join(results, "modbus-tool.json")) as f:
            tool = json.load(f)
    sys_cycle = {m: per_cycle(results, m) for m, _ in CYCLE_MODES + CONNECT_MODES + CPP_MODES}
    total = {m: sum(c for c, _ in v.values()) for m, v in sys_cycle.items()}
    native = footprint(os.path.join(results, "native.so"), "")
    armhf = footprint(os.path.join(results, "armhf.so"), "arm-linux-gnueabihf-")

    floor = median(stats, "termios")
    ratio = {m: median(stats, m) / floor
             for m in ("termios", "library", "backend", "libserialport")}
    ratio["getfd"] = median(stats, "getfd") / median(stats, "connect")
    paired = {m: stats[n] for m, n in PAIRED_NAMES.items()}
    paired["termios"] = {"ratio": 1.0}
    probe = median(stats, "probe")
    setters = median(stats, "setters")

    sync_allocs = {b: counts[b]["sync"]["own_allocs"] for b in ("direct", "port_manager")}
    pl, pb = paired["library"], paired["backend"]
    probe_sep = median(stats, "library") - median(stats, "backend")
    probe_paired = (pl["ratio"] - pb["ratio"]) * pl["floor_ns"]
    own_sep = median(stats, "backend") - floor
    cpp_paired = {m: stats[n] for m, n in CPP_PAIRED_NAMES.items()}
    reps = stats[BENCH_NAMES["termios"]]["repetitions"]
    return dict(
        results=results, context=context, stats=stats, counts=counts, modbus=modbus, tool=tool,
        sys_cycle=sys_cycle, total=total, native=native, armhf=armhf, floor=floor, ratio=ratio,
        paired=paired, probe=probe, setters=setters, sync_allocs=sync_allocs, pl=pl, pb=pb,
        probe_sep=probe_sep, probe_paired=probe_paired, own_sep=own_sep, cpp_paired=cpp_paired,
        reps=reps)


def judge_goals(stats, counts, modbus, sys_cycle, total, armhf, floor, ratio, paired, probe,
                setters, sync_allocs, pb, probe_sep, probe_paired, own_sep, cpp_paired, tool=None,
                **_):
    """The goals: (goal, figure, verdict), each verdict with the reason when it is missed."""
    goals = []
    d = total["library"] - total["termios"]
    extra = sorted(n for n in sys_cycle["library"]
                   if sys_cycle["library"][n][0] > sys_cycle["termios"].get(n, (0, 0))[0])
    goals.append((
        "direct cycle: no more system calls than the floor",
        f"{fmt_count(total['library'])} vs {fmt_count(total['termios'])}",
        verdict(d <= 0, "" if d <= 0 else f"{fmt_count(d)} more: {', '.join(extra)}")))

    def time_goal(label, r, extra_ns, why_missed):
        over = (r - GOAL_TIME_RATIO) / GOAL_TIME_RATIO * 100
        goals.append((f"{label} within {GOAL_TIME_RATIO}x", f"{r:.3f}x",
                      verdict(r <= GOAL_TIME_RATIO,
                              "" if r <= GOAL_TIME_RATIO else
                              f"by {over:.1f} % of the allowed time; {extra_ns:.0f} ns over the "
                              f"floor in all. {why_missed}")))

    cycle_why = (f"Why: the same {fmt_count(total['library'])} system calls as the floor; the "
                 f"rest is user-space work the floor does not do. ju_serial_init's probe of "
                 f"the parameter service (the stand-in, which also logs every call) costs "
                 f"{probe_sep:.0f} ns separate / {probe_paired:.0f} ns paired inside the cycle "
                 f"({probe:.0f} ns alone); the library's own work {own_sep:.0f} ns separate "
                 f"({ratio['backend']:.3f}x) / {pb['ratio']:.3f}x paired: eight stores each "
                 f"under the handle's recursive lock ({setters:.0f} ns), the zeroed handle, a "
                 f"GRecMutex that GLib allocates on the heap, and three more lock round trips "
                 f"in init, sync and cleanup")
    time_goal("direct cycle's time (separate benchmarks) vs the floor", ratio["library"],
              median(stats, "library") - floor, cycle_why)
    p = paired["library"]
    time_goal("direct cycle's time (paired, alternating) vs the floor", p["ratio"],
              p["measured_ns"] - p["floor_ns"], cycle_why)
    goals.append(("fewer system calls than libserialport",
                  f"{fmt_count(total['library'])} vs {fmt_count(total['libserialport'])}",
                  verdict(total["library"] < total["libserialport"], "")))
    getfd_why = (f"Why: system calls per request {fmt_count(total['getfd'])} vs "
                 f"{fmt_count(total['connect'])}; the rest is the handle's lock and reading "
                 f"the listener's port")
    time_goal("get_fd's time (separate benchmarks) vs a bare connect", ratio["getfd"],
              median(stats, "getfd") - median(stats, "connect"), getfd_why)
    p = paired["getfd"]
    time_goal("get_fd's time (paired, alternating) vs a bare connect", p["ratio"],
              p["measured_ns"] - p["floor_ns"], getfd_why)
    goals.append(("no heap allocation per sync (direct / port manager)",
                  f"{fmt_count(sync_allocs['direct'])} / {fmt_count(sync_allocs['port_manager'])}",
                  verdict(sync_allocs["direct"] == 0 and sync_allocs["port_manager"] == 0, "")))
    r = cpp_paired["cpp"]["ratio"]
    goals.append((f"C++ cycle's time (paired, alternating) vs the C cycle within {GOAL_CPP_RATIO}x",
                  f"{r:.3f}x",
                  verdict(r <= GOAL_CPP_RATIO, "" if r <= GOAL_CPP_RATIO else
                          f"{cpp_paired['cpp']['measured_ns'] - cpp_paired['cpp']['floor_ns']:.0f}"
                          " ns over the C cycle")))
    for m, what in (("cpp", "C++ cycle"), ("cppgetfd", "C++ descriptor request")):
        c = CPP_COUNTERPART[m]
        same = {n: v[0] for n, v in sys_cycle[m].items()} == \
            {n: v[0] for n, v in sys_cycle[c].items()}
        goals.append((f"{what}: the same system calls as the C calls",
                      f"{fmt_count(total[m])} vs {fmt_count(total[c])}",
                      verdict(same, "" if same else "see the C++ interface's table")))
    cpp_extra = {b: counts["cpp"][b]["apply"]["own_allocs"] - counts[b]["setters"]["own_allocs"]
                 - counts[b]["sync"]["own_allocs"] for b in ("direct", "port_manager")}
    cpp_apply = {b: counts["cpp"][b]["apply"]["own_allocs"] for b in ("direct", "port_manager")}
    goals.append(("C++ interface: no heap allocation per sync, `apply` (direct / port manager)",
                  f"{fmt_count(cpp_apply['direct'])} / {fmt_count(cpp_apply['port_manager'])}",
                  verdict(all(v == 0 for v in cpp_apply.values()) and
                          all(v == 0 for v in cpp_extra.values()), "")))
    r = modbus["direct"]["paired_ratio"]
    goals.append((f"Modbus round trip on the direct descriptor (paired, alternating) vs libmodbus "
                  f"opening the pty itself within {GOAL_TIME_RATIO}x", f"{r:.3f}x",
                  verdict(r <= GOAL_TIME_RATIO, "" if r <= GOAL_TIME_RATIO else
                          "see the Modbus section")))
    if tool is not None:
        goals.extend(modbus_tool_goals(tool))
    goals.append(("stripped armhf library under 24 KiB", kib(armhf["stripped"]),
                  verdict(armhf["stripped"] < GOAL_ARMHF_BYTES,
                          "" if armhf["stripped"] < GOAL_ARMHF_BYTES else
                          f"by {armhf['stripped'] - GOAL_ARMHF_BYTES} bytes")))
    return goals


def machine_facts(context):
    """The machine and the versions of what ran, as (what, which) rows."""
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return [
        ("CPU", f"{cpu}, {context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz"),
        ("System", f"Debian {run('cat', '/etc/debian_version')}, Linux {platform.release()} "
                   f"({platform.machine()})"),
        ("Compilers", f"{run('gcc', '-dumpfullversion')} (native), "
                      f"{run('arm-linux-gnueabihf-gcc', '-dumpfullversion')} (armhf)"),
        ("C library", run("ldd", "--version").splitlines()[0]),
        ("GLib", run("pkg-config", "--modversion", "glib-2.0")),
        ("libserialport", package_version("libserialport0")),
        ("Google Benchmark", package_version("libbenchmark-dev")),
        ("strace", package_version("strace")),
        ("libmodbus, ser2net", f"{package_version('libmodbus5')}, {package_version('ser2net')}"),
        ("Run", f"{context.get('date')}, load average "
                f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}"),
    ]


def section(title, *paragraphs):
    """A part of the page: its lines, so far its heading and the paragraphs it opens with,
    each followed by a blank line, and the call that adds one."""
    out = [f"## {title}", ""]
    for p in paragraphs:
        out += [p, ""]
    return out, out.append


def table(w, header, rows):
    """A table in markdown: the header's cells (a blank header is "| | |"), the rule beneath
    and a line per row of cells."""
    w("|" + "|".join(f" {c} " if c else " " for c in header) + "|")
    w("|" + "---|" * len(header))
    for row in rows:
        w("| " + " | ".join(row) + " |")


def intro_section():
    """The title and what the page is."""
    out = []
    w = out.append
    w("# Performance and footprint")
    w("")
    w("How much the library costs next to what a device developer would otherwise write or "
      "use: the same work by hand with termios (the floor), the same with libserialport, and "
      "for the port manager's data channel a hand-written `socket` + `connect`. Everything "
      "below, this text's figures and the chart, is written by `scripts/bench`; do not edit "
      "it by hand.")
    return out


def goals_section(goals):
    """The goals and their verdicts."""
    out, w = section("Goals")
    table(w, ("Goal", "Figure", "Verdict"), goals)
    return out


def reading_section(stats, counts, total, floor, ratio, probe, setters, pl, pb, probe_sep,
                    probe_paired, **_):
    """What the figures say, in words."""
    out, w = section("Reading the figures")
    rest = median(stats, "backend") - floor - setters
    w(f"- **Direct cycle.** The library makes exactly the floor's system calls "
      f"({fmt_count(total['termios'])}: `openat`, `TCFLSH`, the three ioctls of glibc's "
      f"`tcsetattr`, `close`); what it costs on top is user-space work, "
      f"{median(stats, 'library') - floor:.0f} ns in the separate benchmarks and "
      f"{pl['measured_ns'] - pl['floor_ns']:.0f} ns paired. Of that, the parameter-service "
      f"probe that chooses the backend takes {probe_sep:.0f} ns (separate) or "
      f"{probe_paired:.0f} ns (paired) inside the cycle, {probe:.0f} ns on its own, with "
      f"the in-memory stand-in, which also copies every call into its log (the library's "
      f"cycle without it, through the backend's own calls: {ratio['backend']:.3f}x "
      f"separate, {pb['ratio']:.3f}x paired); the eight setters are "
      f"{setters:.0f} ns; the remaining ~{rest:.0f} ns are the handle's allocation, its "
      f"GRecMutex (GLib allocates the mutex on the heap) and the lock round trips of init, "
      f"sync and cleanup. All of it is constant per cycle. On the device the terminal is a "
      f"UART driver rather than a pty, so the kernel's share grows, while the real "
      f"parameter service answers the probe over IPC, which costs more than the stand-in. "
      f"A hand-written program has no probe because "
      f"it cannot fall back on the port manager. The ratio moves by a few per cent between "
      f"runs on a shared machine, so it is given for both ways of measuring.")
    w(f"- **libserialport** makes {fmt_count(total['libserialport'])} system calls for the "
      f"same work: it looks the port up in sysfs (`lstat`, `readlink`), reads the attributes "
      f"and the modem lines and drops RTS and DTR when it opens the port, and reads both "
      f"again before it applies a configuration. On a real UART the modem-line calls "
      f"succeed; the count stays the same.")
    w(f"- **get_fd** makes the hand-written connect's {fmt_count(total['connect'])} system "
      f"calls; the lock and the stored listener port cost nothing measurable next to a TCP "
      f"handshake.")
    w(f"- **Heap.** A sync takes nothing from the heap in either backend; a direct handle "
      f"takes {fmt_count(counts['direct']['lifetime']['own_allocs'])} blocks for its "
      f"lifetime (the record and GLib's mutex), a port-manager handle "
      f"{fmt_count(counts['port_manager']['lifetime']['own_allocs'])} (its twenty parameter "
      f"names and values and the row array besides).")
    return out


def measured_section():
    """What one cycle and each peer do."""
    out, w = section(
        "What is measured",
        "One cycle opens \"/dev/ttyS1\", applies 115200 bit/s, 8 data bits, 1 stop bit, no parity "
        "and no flow control, discards pending input, gets the descriptor and closes it again:")
    w("- **library**: `ju_serial_init` → the seven setters and `ju_serial_port_enable` → "
      "`ju_serial_sync_port_settings` → `ju_serial_get_fd` → `ju_serial_cleanup`, on a "
      "device without the port manager (direct backend). `ju_serial_init` first asks the "
      "parameter service whether the port manager is there; here that service is the "
      "in-memory stand-in, so its cost is tiny next to the real service's.")
    w("- **backend**: the same through the direct backend's exported functions "
      "(`ju_serial_init_tty` ...), i.e. without that probe.")
    w("- **termios** (the floor): `open(O_RDWR|O_NOCTTY|O_NONBLOCK)`, `cfmakeraw`, "
      "`cfsetospeed`/`cfsetispeed`, the control flags, `tcflush(TCIFLUSH)`, "
      "`tcsetattr(TCSANOW)`, `close`.")
    w("- **libserialport**: `sp_get_port_by_name`, `sp_open`, `sp_flush(SP_BUF_INPUT)`, "
      "`sp_set_config` with a configuration record made once beforehand, "
      "`sp_get_port_handle`, `sp_close`, `sp_free_port`.")
    w("- **get_fd**: `ju_serial_get_fd` on a port-manager handle against a loopback listener "
      "in the same process (a thread accepts and closes), against a hand-written `socket`, "
      "`setsockopt(SO_KEEPALIVE)`, `connect` to the same listener. Both close the previous "
      "iteration's descriptor (one `close` per iteration each); the handle closes its last "
      "one at cleanup.")
    w("")
    w("The device is a pty made visible at \"/dev/ttyS1\" in a private mount namespace "
      "(`pc/with-ttyS1`), the same for every peer in one run. A pty is cheaper than a "
      "UART driver, and the stand-in is cheaper than the real parameter service: the ratios "
      "hold for this machine, not for the device.")
    w("")
    w("**What libserialport needs to open a pty at all.** Two things, both supplied by the "
      "benchmark: (1) `sp_get_port_by_name` refuses a device unless `/sys/class/tty/NAME` is "
      "a symbolic link (it reads the transport from it); `bench/with-sysfs-tty` puts a tmpfs "
      "with such a link over `/sys/class/tty`, in the private mount namespace only; (2) "
      "`sp_open` and `sp_set_config` read and set the modem-control lines (`TIOCMGET`, "
      "`TIOCMBIC`) and give up with \"Inappropriate ioctl for device\" on a pty, which has "
      "none; `bench/tiocm_shim.cpp` interposes `ioctl`, still makes the system call, and "
      "turns that `ENOTTY` into \"no line set\". Its system calls therefore stay in the "
      "counts, as failed calls.")
    return out


def time_section(stats, floor, ratio, paired, reps, png_path, **_):
    """Google Benchmark's times, separate and paired."""
    out, w = section(
        "Time",
        f"Google Benchmark, one run, {reps} repetitions of each benchmark interleaved in random "
        "order; the median of the repetitions and its coefficient of variation. *Separate* "
        "ratios divide the medians of two benchmarks; *paired* ratios come from benchmarks "
        "that do both pieces of work in every iteration, in alternating order, and time each "
        "(`BM_Paired_*`): they are immune to drift between benchmarks (other load on the "
        "machine, sockets piling up in TIME_WAIT), but every piece then runs with caches and "
        "branch predictors trained by the other one, so the user-space part weighs more.")
    w("| Cycle | Median time | Ratio to the floor, separate | Ratio, paired | CV |")
    w("|---|---|---|---|---|")
    for m, label in CYCLE_MODES:
        st = stats[BENCH_NAMES[m]]
        w(f"| {label} | {st['median'] / 1000:.2f} µs | {ratio[m]:.2f}x | "
          f"{paired[m]['ratio']:.2f}x | {st.get('cv', 0) * 100:.1f} % |")
    for key, label in (("probe", "the parameter-service probe alone (stand-in)"),
                       ("setters", "the seven setters and `ju_serial_port_enable`")):
        st = stats[BENCH_NAMES[key]]
        w(f"| {label} | {st['median']:.0f} ns | {st['median'] / floor:.3f}x | | "
          f"{st.get('cv', 0) * 100:.1f} % |")
    w("")
    w("| Descriptor request | Median time | Ratio to the bare connect, separate | "
      "Ratio, paired | CV |")
    w("|---|---|---|---|---|")
    for m, label in CONNECT_MODES:
        st = stats[BENCH_NAMES[m]]
        pr = paired[m]["ratio"] if m in paired else 1.0
        w(f"| {label} | {st['median'] / 1000:.2f} µs | "
          f"{median(stats, m) / median(stats, 'connect'):.2f}x | {pr:.2f}x | "
          f"{st.get('cv', 0) * 100:.1f} % |")
    w("")
    w(f"![Cycle times as ratios to the floor]({os.path.basename(png_path)})")
    return out


def system_calls_section(results, sys_cycle, total, **_):
    """The system calls per cycle, and one cycle traced."""
    out, w = section(
        "System calls",
        f"`strace -c -f` on `ju_syscalls MODE N`, which runs one warm-up cycle and then N; the "
        f"counts of N = 0 are subtracted from those of N = {CYCLES} and divided by {CYCLES}. "
        "Failed calls are in brackets.")
    names = sorted({n for m, _ in CYCLE_MODES for n in sys_cycle[m]})
    w("| System call | " + " | ".join(m for m, _ in CYCLE_MODES) + " |")
    w("|---|" + "---|" * len(CYCLE_MODES))
    for n in names:
        cells = []
        for m, _ in CYCLE_MODES:
            c, e = sys_cycle[m].get(n, (0, 0))
            cells.append(fmt_count(c) + (f" ({fmt_count(e)})" if e else ""))
        w(f"| {n} | " + " | ".join(cells) + " |")
    w("| **total** | " + " | ".join(f"**{fmt_count(total[m])}**" for m, _ in CYCLE_MODES) + " |")
    w("")
    names = sorted({n for m, _ in CONNECT_MODES for n in sys_cycle[m]})
    w("| System call | " + " | ".join(m for m, _ in CONNECT_MODES) + " |")
    w("|---|" + "---|" * len(CONNECT_MODES))
    for n in names:
        w(f"| {n} | " + " | ".join(fmt_count(sys_cycle[m].get(n, (0, 0))[0])
                                   for m, _ in CONNECT_MODES) + " |")
    w("| **total** | " + " | ".join(f"**{fmt_count(total[m])}**" for m, _ in CONNECT_MODES) + " |")
    w("")
    w("One cycle as `strace -f` shows it:")
    w("")
    for m, label in CYCLE_MODES + CONNECT_MODES + CPP_MODES:
        w(f"- {label}:")
        w("")
        w("  ```")
        for line in one_cycle_trace(results, m):
            w("  " + line)
        w("  ```")
    return out


def heap_section(counts, **_):
    """What the library asks of the heap."""
    out, w = section(
        "Heap",
        "Counted by an allocator interposed in `ju_counts` (`tests/perf/alloc_counter.cpp`): "
        "`malloc`, `calloc`, `realloc` and the `memalign` family, per call averaged over "
        f"{counts['rounds']} cycles after a warm-up. *Library* is what the library (and GLib "
        "on its behalf) takes; *service* is what the parameter service allocates inside its "
        "own calls (for the stand-in that includes its call log), and *texts released* counts "
        "the texts the service handed out that the library freed. The port-manager sync's "
        "3-second pause is answered at once by an interposed `sleep`. The test `test_perf` "
        "(ctest) asserts that a sync takes nothing from the heap in either backend and that a "
        "handle gives back all it took.")
    w("| Backend | Call | Library allocations | Library bytes | Service allocations | "
      "Service bytes | Texts released |")
    w("|---|---|---|---|---|---|---|")
    for b, label in (("direct", "direct"), ("port_manager", "port manager")):
        for phase in ("init", "setters", "sync", "get_fd", "cleanup", "lifetime", "cycle"):
            p = counts[b][phase]
            name = {"setters": "the 8 setters",
                    "lifetime": "**handle lifetime** (init + setters + cleanup)",
                    "cycle": "**whole cycle** (all of the above)"}.get(phase, f"`{phase}`")
            w(f"| {label} | {name} | {fmt_count(p['own_allocs'])} | {fmt_count(p['own_bytes'])} | "
              f"{fmt_count(p['client_allocs'])} | {fmt_count(p['client_bytes'])} | "
              f"{fmt_count(p['client_texts_freed'])} |")
    return out


def cpp_section(stats, counts, total, cpp_paired, **_):
    """The C++ interface against the C calls it wraps."""
    out, w = section(
        "The C++ interface",
        "`include/juserialport.hpp` over the same library, measured against the C calls it "
        "wraps in the same run: the C++ cycle stores the same eight settings with one "
        "`Port::apply` and lets the port's end do the cleanup; the C++ descriptor request lets "
        "the descriptor handed over in `FdRequest::earlier` close at once, where the C side "
        "closes the previous descriptor by hand. *Paired* (`BM_Paired_Cpp`, "
        "`BM_Paired_CppGetFd`) runs the C++ work and the C work in every iteration, in "
        "alternating order; the ratio is C++ time over C time.")
    w("| Work | C calls, median | C++, median | Ratio, separate | Ratio, paired | "
      "System calls C / C++ |")
    w("|---|---|---|---|---|---|")
    for m, label in CPP_MODES:
        c = CPP_COUNTERPART[m]
        cm, pm_ = median(stats, c), median(stats, m)
        w(f"| {label} | {cm / 1000:.2f} µs | {pm_ / 1000:.2f} µs | {pm_ / cm:.3f}x | "
          f"{cpp_paired[m]['ratio']:.3f}x | {fmt_count(total[c])} / {fmt_count(total[m])} |")
    w("")
    w("A descriptor request is a TCP handshake with the listener, whose time varies with the "
      "load on the machine and the sockets left in TIME_WAIT by the benchmarks before; the "
      "separate ratio of two such benchmarks moves by more than ten per cent between runs, so the "
      "paired ratio is the one that compares the two interfaces.")
    w("")
    w("Heap, per call averaged over the rounds (library allocations; the C++ header itself "
      "allocates nothing):")
    w("")
    w("| Backend | `open` (init) | `apply` (setters + sync) | `request_fd` | the port's end "
      "(cleanup) | whole cycle, C++ / C |")
    w("|---|---|---|---|---|---|")
    for b, label in (("direct", "direct"), ("port_manager", "port manager")):
        p, cb = counts["cpp"][b], counts[b]
        w(f"| {label} | {fmt_count(p['open']['own_allocs'])} | "
          f"{fmt_count(p['apply']['own_allocs'])} | {fmt_count(p['request_fd']['own_allocs'])} | "
          f"{fmt_count(p['end']['own_allocs'])} | {fmt_count(p['cycle']['own_allocs'])} / "
          f"{fmt_count(cb['cycle']['own_allocs'])} |")
    return out


def modbus_section(modbus, **_):
    """The Modbus request round trip."""
    out, w = section("Modbus request round trip")
    fl, di, pmm = modbus["floor"], modbus["direct"], modbus["port_manager"]
    w(f"One Modbus RTU request, read {modbus['registers']} holding registers, and its reply, "
      "timed by `ju_modbus_rtt` from before the request to the decoded reply, against a "
      "libmodbus RTU server on the far end of the same pty pair (a thread of the same "
      "program, answering at once):")
    w("")
    w("- **floor**: libmodbus opens \"/dev/ttyS1\" itself (`modbus_new_rtu` + "
      "`modbus_connect`): what a direct program without the library does;")
    w("- **direct**: libmodbus on the direct backend's descriptor of the same pty "
      "(`modbus_set_socket`);")
    w("- **port manager**: libmodbus on `ju_serial_get_fd`'s connection to ser2net, which "
      "bridges it to the same pty.")
    w("")
    w("The library's two ways call `ju_serial_discard_input` before each request, as an "
      "application must (a `TCFLSH` on the terminal, one `recv` that finds nothing on the "
      "socket); the floor does not. The three ways run in alternating blocks of "
      f"{modbus['requests_per_block']} requests (the first {modbus['warmup']} of each block "
      "left out), "
      f"{modbus['rounds']} rounds, the order turning every round; ser2net holds the pty only "
      "while the port manager's block runs. *Paired* is the median over the rounds of each "
      "way's median divided by the floor's median in the same round, with the lowest and "
      "highest round in brackets.")
    w("")
    w("| Way | Median | 10th percentile | 90th percentile | Ratio to the floor, paired | "
      "Over the floor |")
    w("|---|---|---|---|---|---|")
    for label, m in (("floor: libmodbus opens the pty", fl), ("direct descriptor", di),
                     ("port manager (ser2net)", pmm)):
        w(f"| {label} | {m['median_us']:.0f} µs | {m['p10_us']:.0f} µs | {m['p90_us']:.0f} µs | "
          f"{m['paired_ratio']:.2f}x ({m['paired_ratio_min']:.2f}-{m['paired_ratio_max']:.2f}) | "
          f"{m['median_us'] - fl['median_us']:+.0f} µs |")
    w("")
    lb = ", ".join(f"{x:.2f}" for x in modbus["load_before"])
    la = ", ".join(f"{x:.2f}" for x in modbus["load_after"])
    w(f"This machine was shared with other work during the run (load average {lb} before, "
      f"{la} after): the times themselves move with that load, the paired ratios much less. "
      "Through the port manager every request crosses ser2net twice more (socket to pty and "
      "back); on the device the port manager takes ser2net's place and a UART the pty's, so "
      "only the ratios carry over, and only roughly.")
    return out


def modbus_tool_goals(tool):
    """The goals of juserial modbus: rows for the table of goals."""
    rd, sd = tool["read"], tool["scan_direct"]
    rm, rf = rd["ratio_mbpoll"], rd["ratio_floor"]
    limit = 2 * sd["timeout_ms"] * 1000
    return [
        ("`juserial modbus read` of 10 registers, whole process, vs Debian's mbpoll (paired): "
         "at most a third", f"{rm:.2f}x", verdict(rm <= GOAL_TOOL_VS_MBPOLL, "")),
        ("`juserial modbus read` of 10 registers, whole process, vs a plain libmodbus program "
         f"opening the tty itself (paired): within {GOAL_TOOL_VS_FLOOR:.0f}x", f"{rf:.2f}x",
         verdict(rf <= GOAL_TOOL_VS_FLOOR, "")),
        (f"`juserial modbus scan`, direct backend: a setting under 2 x `--timeout-ms` "
         f"({sd['timeout_ms']} ms)", f"{sd['per_setting_us'] / 1000:.0f} ms",
         verdict(sd["per_setting_us"] < limit, "")),
    ]


def modbus_tool_section(tool=None, **_):
    """juserial modbus as a whole process, and scan's time per setting."""
    out = []
    if tool is None:
        return out
    w = out.append
    rd, sd, sp = tool["read"], tool["scan_direct"], tool["scan_port_manager"]
    w("## juserial modbus as a whole process")
    w("")
    w(f"One read of {rd['registers']} holding registers from slave 1, timed as a whole process "
      "(start to exit, from the shell's clock) on juserial-sim's direct line (a pty at "
      "\"/dev/ttyS1\", its Modbus far end at 19200 8N1), against two peers on the same line: "
      "Debian's `mbpoll` (`-m rtu -1`, which sleeps 20 ms between opening the line and its "
      "first request), and `ju_modbus_floor` (`bench/modbus_floor.c`), a plain libmodbus "
      "program that opens the tty itself and loads no GLib: the floor. "
      f"{rd['rounds']} rounds, one of each per round, the order turning every round "
      "(`bench/modbus-process.sh`); *paired* is the median over the rounds of juserial's time "
      "divided by the peer's in the same round. `juserial modbus read` opens the port through "
      "the library, syncs (on the direct backend it always does: what the port runs), discards "
      "pending input and reads.")
    w("")
    w("| Program | Median | Fastest | Slowest | juserial's time, paired |")
    w("|---|---|---|---|---|")
    for label, key, ratio in (("`juserial modbus read 0 10`", "juserial", None),
                              ("`mbpoll -m rtu ... -1`", "mbpoll", rd["ratio_mbpoll"]),
                              ("floor: libmodbus opens the tty", "floor", rd["ratio_floor"])):
        m = rd[key]
        w(f"| {label} | {m['median_us'] / 1000:.2f} ms | {m['min_us'] / 1000:.2f} ms | "
          f"{m['max_us'] / 1000:.2f} ms | {'' if ratio is None else f'{ratio:.2f}x'} |")
    w("")
    w("`juserial modbus scan`'s time per setting, nothing found (the far end runs 4800 baud): "
      "the median time from one combination's progress line to the next, which covers "
      "applying the setting, the discard, the probe and the short quiet after a failed probe.")
    w("")
    w("| Backend | Settings | `--timeout-ms` | Per setting | Slowest |")
    w("|---|---|---|---|---|")
    for label, m in (("direct", sd), ("port manager", sp)):
        w(f"| {label} | {m['settings']} | {m['timeout_ms']} | "
          f"{m['per_setting_us'] / 1000:.0f} ms | {m['max_us'] / 1000:.0f} ms |")
    w("")
    w("Under the port manager each setting is its 3-second sync plus the probe; on the direct "
      "backend a sync costs next to nothing, so a setting is the probe's timeout and a little "
      "more.")
    w("")
    return out


def service_section(counts, **_):
    """The parameter-service calls."""
    out, w = section("Parameter-service calls")
    ops = ["options_reset", "group_open", "group_read", "group_close", "param_get", "param_set",
           "commit"]
    w("| Backend | Call | " + " | ".join(f"`velmo_{o}`" for o in ops) + " | total |")
    w("|---|---|" + "---|" * (len(ops) + 1))
    for b, label in (("direct", "direct"), ("port_manager", "port manager")):
        for phase in ("init", "sync"):
            c = counts[b][phase]["service_calls"]
            w(f"| {label} | `{phase}` | " + " | ".join(fmt_count(c[o]) for o in ops) +
              f" | {fmt_count(c['any'])} |")
    w("")
    w("Setters, `get_fd` and `cleanup` make no parameter-service call in either backend. The "
      f"port-manager sync also pauses {fmt_count(counts['port_manager']['sync']['sleep_seconds'])} "
      "s once, by design.")
    return out


def footprint_section(counts, native, armhf, **_):
    """The libraries' sizes and a handle's memory."""
    out, w = section(
        "Footprint",
        "The native Release build (`-O3`) and the armhf preset's build (`-O2`, the tree the armhf, "
        "abi and device stages test), stripped copies (`strip --strip-all`).")
    w("| Library | Stripped | Unstripped | text | data | bss | NEEDED |")
    w("|---|---|---|---|---|---|---|")
    for label, f in (("native (x86_64)", native), ("armhf (the device)", armhf)):
        w(f"| {label} | {f['stripped']} B ({kib(f['stripped'])}) | {f['unstripped']} B | "
          f"{f['text']} | {f['data']} | {f['bss']} | {', '.join(f['needed'])} |")
    w("")
    w("What one handle costs in memory, native, with many handles held at once (the direct "
      "backend's also hold the terminal open; the kernel's file and tty state are not in "
      "these figures):")
    w("")
    w("| Backend | Handles held | Library heap (usable bytes) | Allocator bytes in use | "
      "Resident memory |")
    w("|---|---|---|---|---|")
    for b, label in (("direct", "direct"), ("port_manager", "port manager")):
        r = counts["resident"][b]
        w(f"| {label} | {r['handles']} | {r['own_live_bytes']:.0f} B | {r['heap_in_use']:.0f} B | "
          f"{r['rss']:.0f} B |")
    w("")
    w("The port-manager handle holds its twenty resolved parameter names and the values read "
      "at binding; allocator bytes in use include the stand-in's own store.")
    return out


def machine_section(machine):
    """The machine and the versions of what ran."""
    out, w = section("Machine and versions")
    table(w, ("", ""), machine)
    w("")
    w("Debian's Google Benchmark package reports itself as built without `NDEBUG` (\"Library "
      "was built as DEBUG\"); that concerns the benchmark framework's own bookkeeping, which is "
      "outside the timed work, not this library (built as Release).")
    return out


def reproducing_section():
    """How to run it again."""
    out, w = section(
        "Reproducing",
        "As root on Debian 12 (it installs what is missing, builds `build/bench` and "
        "`build/armhf`, and needs a private mount namespace for the pty):")
    w("```sh")
    w("scripts/bench           # every figure, this file and the chart")
    w("scripts/bench --smoke   # each program once, briefly; writes nothing (a CI stage)")
    w("```")
    w("")
    w("By hand, with a pty pair from `socat pty,raw,echo=0,link=A pty,raw,echo=0,link=B`:")
    w("")
    w("```sh")
    w("run() { pc/with-ttyS1 A bench/with-sysfs-tty \"$@\"; }")
    w("run build/bench/bench/ju_bench --benchmark_repetitions=9 \\")
    w("    --benchmark_enable_random_interleaving=true --benchmark_out=bench.json")
    w(f"run strace -c -f -o out.txt build/bench/bench/ju_syscalls library {CYCLES}  "
      "# and with 0; modes: termios library backend cpp libserialport connect getfd cppgetfd")
    w("run build/bench/bench/ju_counts > counts.json")
    w("pc/with-ttyS1 A build/bench/bench/ju_modbus_rtt B 30 100 > modbus.json")
    w("```")
    return out


def write_page(fig, goals, machine, png_path):
    """The page, from the figures, the judged goals and the machine's facts."""
    sections = [
        intro_section(), goals_section(goals), reading_section(**fig), measured_section(),
        time_section(png_path=png_path, **fig), system_calls_section(**fig), heap_section(**fig),
        cpp_section(**fig), modbus_section(**fig), modbus_tool_section(**fig),
        service_section(**fig),
        footprint_section(**fig), machine_section(machine), reproducing_section(),
    ]
    # Each part ends with a blank line.
    return "\n".join(line for part in sections for line in part + [""])


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: report.py RESULTS_DIR DOC PNG")
    results, doc_path, png_path = sys.argv[1:]
    fig = load_results(results)
    page = write_page(fig, judge_goals(**fig), machine_facts(fig["context"]), png_path)
    with open(doc_path, "w") as f:
        f.write(page)
    chart(results, fig["ratio"], fig["paired"], png_path)


def chart(results, ratio, paired, png_path):
    data = os.path.join(results, "ratios.dat")
    rows = [("termios (floor)", "termios"), ("library", "library"),
            ("backend only", "backend"), ("libserialport", "libserialport"),
            ("get_fd / connect", "getfd")]
    with open(data, "w") as f:
        for label, key in rows:
            f.write(f'"{label}" {ratio[key]:.4f} {paired[key]["ratio"]:.4f}\n')
    goal = GOAL_TIME_RATIO
    script = f"""
set terminal pngcairo noenhanced size 820,440 font "sans,10"
set output "{png_path}"
set title "Time per cycle as a ratio to the hand-written floor (median of repetitions)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set ylabel "ratio"
set key top left
set xrange [-0.6:4.6]
set arrow from graph 0,first {goal} to graph 1,first {goal} nohead dt 2 lc rgb "#aa0000"
set label "goal {goal}x" at graph 0.99,first {goal} right offset 0,0.7 tc rgb "#aa0000"
plot "{data}" using 2:xtic(1) title "separate benchmarks" lc rgb "#4a78b0", \\
     "" using 3 title "paired, alternating" lc rgb "#e39b3b", \\
     "" using ($0 - 0.17):2:(sprintf("%.2f", $2)) with labels offset 0,0.7 notitle, \\
     "" using ($0 + 0.17):3:(sprintf("%.2f", $3)) with labels offset 0,0.7 notitle
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
