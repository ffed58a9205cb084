#!/usr/bin/env python3
"""The far end of the emulated board's serial line, on the host.

QEMU's UART behind the guest's /dev/ttyS1 talks to a host serial backend
(`-chardev serial,path=SLAVE`) on a pty that this program makes: QEMU sets
that pty's terminal attributes from what the guest's driver writes into the
UART (the divisor and the line-control register), so tcgetattr on the master
reads the guest's line settings. A pty keeps the speed and the stop bits of
those (it forces 8 data bits and drops the parity enable bit): those two are
what this far end sees.

It plays what juserial-sim's far end plays, so that an application sees one
device on both:
  - echo: every byte back; modbus: a Modbus RTU server, unit 1, with the
    tables juserial-sim's has (see Modbus below), "Illegal data address"
    elsewhere.
  - The line has a rate: bytes go each way no faster than start, data,
    parity and stop bits at the baud rate the guest's UART runs, so an
    application's write waits for the line as it does on the device (QEMU's
    UART itself carries bytes at any speed).
  - With far-end line settings of its own, a mismatch in what it sees
    (speed, stop bits) garbles every byte: XOR 0xA5 toward the far end, 0x3C
    toward the guest.

The guest asks for each scenario over the control line (the guest's ttyS0,
a socket this program listens on): "scenario NAME" resets the far end to the
scenario's far end and settings from the table and is answered "go";
"inject late N K" and "inject noise K" stage those faults ("0" or "2 why").
"result NAME STATUS" and "out TEXT" lines are collected and written, with
the scenario's exit status, to RESULTS (one JSON object per scenario).

  far_end.py TABLE RESULTS READY_FILE [--deadline S]

READY_FILE gets "PTY_SLAVE CONTROL_PORT" once both exist.
"""
import argparse
import errno
import json
import os
import select
import socket
import sys
import termios
import time
import tty

SPEEDS = {getattr(termios, f"B{b}"): b for b in (
    50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
    57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000)}
TOWARD_FAR, TOWARD_NEAR = 0xA5, 0x3C
BURST_S = 0.005  # bytes leave in bursts of at most this much line time


def log(text):
    print(f"far-end: {text}", file=sys.stderr, flush=True)


def parse_table(path):
    """The scenario table: NAME | BACKEND | FAR | FAR-SETTINGS | COMMAND."""
    table = {}
    with open(path) as f:
        for line in f:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = [x.strip() for x in line.split("|", 4)]
            if len(fields) == 5:
                table[fields[0]] = {"far": fields[2], "settings": fields[3]}
    return table


def parse_settings(text):
    """ "19200,8E1" -> (19200, 8, "E", 1); "-" -> None."""
    if text in ("", "-"):
        return None
    baud, dps = text.split(",")
    return int(baud), int(dps[0]), dps[1].upper(), int(dps[2])


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(frame):
    c = crc16(frame)
    return bytes(frame) + bytes((c & 0xFF, c >> 8))


class Modbus:
    """Unit 1's tables and the requests it has answered, as juserial-sim's
    far end has them: at addresses 0 to 99, coils on at odd addresses,
    discrete inputs where the address is a multiple of 3, holding registers
    1000 + their address, input registers 2000 + theirs; holding register
    1000 (read-only) the number of requests answered before this one."""

    UNIT, COUNTER, COUNT = 1, 1000, 100

    def __init__(self):
        self.coils = [i % 2 for i in range(self.COUNT)]
        self.inputs = [int(i % 3 == 0) for i in range(self.COUNT)]
        self.registers = [1000 + i for i in range(self.COUNT)]
        self.input_registers = [2000 + i for i in range(self.COUNT)]
        self.answered = 0
        self.buf = b""
        self.last_byte = 0.0

    def exception(self, fn, code):
        return with_crc(bytes((self.UNIT, fn | 0x80, code)))

    @staticmethod
    def bits(values):
        out = bytearray((len(values) + 7) // 8)
        for i, v in enumerate(values):
            out[i // 8] |= v << (i % 8)
        return bytes(out)

    def reply(self, req):
        """The reply to a request (None for none), the writes carried out."""
        fn = req[1]
        addr = (req[2] << 8) | req[3]
        value = (req[4] << 8) | req[5]
        if addr == self.COUNTER and fn == 3 and value == 1:
            return with_crc(bytes((self.UNIT, 3, 2, self.answered >> 8, self.answered & 0xFF)))
        if fn in (1, 2, 3, 4):
            limit = 2000 if fn in (1, 2) else 125
            if not 1 <= value <= limit:
                return self.exception(fn, 3)
            if addr + value > self.COUNT:
                return self.exception(fn, 2)
            if fn in (1, 2):
                table = self.coils if fn == 1 else self.inputs
                data = self.bits(table[addr:addr + value])
            else:
                table = self.registers if fn == 3 else self.input_registers
                data = b"".join(bytes((r >> 8, r & 0xFF)) for r in table[addr:addr + value])
            return with_crc(bytes((self.UNIT, fn, len(data))) + data)
        if fn in (5, 6):
            if fn == 5 and value not in (0, 0xFF00):
                return self.exception(fn, 3)
            if addr >= self.COUNT:
                return self.exception(fn, 2)
            if fn == 5:
                self.coils[addr] = int(value == 0xFF00)
            else:
                self.registers[addr] = value
            return with_crc(req[:6])
        if fn in (15, 16):
            count = value
            limit = 1968 if fn == 15 else 123
            size = (count + 7) // 8 if fn == 15 else 2 * count
            if not 1 <= count <= limit or req[6] != size:
                return self.exception(fn, 3)
            if addr + count > self.COUNT:
                return self.exception(fn, 2)
            for i in range(count):
                if fn == 15:
                    self.coils[addr + i] = (req[7 + i // 8] >> (i % 8)) & 1
                else:
                    self.registers[addr + i] = (req[7 + 2 * i] << 8) | req[8 + 2 * i]
            return with_crc(req[:6])
        return self.exception(fn, 1)

    def take(self, data, now):
        """Bytes from the line; the requests (for unit 1, or broadcast) they
        complete."""
        if self.buf and now - self.last_byte > 0.05:
            self.buf = b""  # a frame that never ended
        self.last_byte = now
        self.buf += data
        requests = []
        while len(self.buf) >= 8:
            fn = self.buf[1]
            size = 9 + self.buf[6] if fn in (15, 16) else 8
            if len(self.buf) < size:
                break
            frame, rest = self.buf[:size], self.buf[size:]
            if crc16(frame[:-2]) != (frame[-2] | frame[-1] << 8):
                self.buf = b""  # a broken frame: start afresh with the next
                break
            self.buf = rest
            if frame[0] in (self.UNIT, 0):
                requests.append(frame)
        return requests


class Pacer:
    """Bytes per second of line time, handed out in small bursts."""

    def __init__(self):
        self.credit, self.at = 0.0, time.monotonic()

    def allowed(self, rate, now):
        self.credit = min(self.credit + (now - self.at) * rate, max(1.0, rate * BURST_S))
        self.at = now
        return int(self.credit)

    def spend(self, n):
        self.credit -= n

    def wait(self, rate):
        return max(0.0, (1.0 - self.credit) / rate)


class FarEnd:
    def __init__(self, args):
        self.table = parse_table(args.table)
        self.results = open(args.results, "w")
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        os.set_blocking(self.master, False)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.control = None
        self.control_buf = b""
        self.reset({"far": "echo", "settings": "-"}, None)
        with open(args.ready + ".tmp", "w") as f:
            f.write(f"{os.ttyname(self.slave)} {self.listener.getsockname()[1]}\n")
        os.rename(args.ready + ".tmp", args.ready)

    def reset(self, scenario, name):
        self.name = name
        self.far = scenario["far"]
        self.settings = parse_settings(scenario["settings"])
        self.modbus = Modbus()
        self.late_ms, self.late_left = 0, 0
        self.replies = []  # (due, bytes), in order
        self.toward_near = bytearray()
        self.rx, self.tx = Pacer(), Pacer()
        self.output = []

    def line(self):
        """What the guest's UART runs, as far as the pty shows it."""
        attrs = termios.tcgetattr(self.master)
        return SPEEDS.get(attrs[5], 0), 2 if attrs[2] & termios.CSTOPB else 1

    def rate(self):
        """Bytes per second: start, data, parity and stop bits at the baud rate."""
        baud, stop = self.line()
        data, parity = (8, "N") if self.settings is None else self.settings[1:3]
        return max(baud, 1) / (1 + data + (parity != "N") + stop)

    def mismatched(self):
        if self.settings is None:
            return False
        baud, stop = self.line()
        return (baud, stop) != (self.settings[0], self.settings[3])

    def send_control(self, text):
        self.control.sendall(text.encode() + b"\n")

    def on_control(self, text):
        words = text.split()
        if not words:
            return
        if words[0] == "scenario":
            scenario = self.table.get(words[1])
            if scenario is None:
                self.send_control(f"2 no scenario {words[1]}")
                return
            self.reset(scenario, words[1])
            termios.tcflush(self.master, termios.TCIOFLUSH)
            self.send_control("go")
        elif words[0] == "out":
            self.output.append(text[4:])
        elif words[0] == "result":
            self.results.write(json.dumps({"name": words[1], "status": int(words[2]),
                                           "output": "\n".join(self.output)}) + "\n")
            self.results.flush()
            self.send_control("0")
        elif words[:2] == ["inject", "late"]:
            if self.far != "modbus":
                self.send_control("2 late needs the Modbus far end (--far modbus)")
            else:
                self.late_ms, self.late_left = int(words[2]), int(words[3])
                self.send_control("0")
        elif words[:2] == ["inject", "noise"]:
            self.toward_near += bytes((0x9E + 0x3B * i) & 0xFF for i in range(int(words[2])))
            self.send_control("0")
        else:
            self.send_control(f"2 unknown request \"{text}\"")

    def from_line(self, data, now):
        if self.mismatched():
            data = bytes(b ^ TOWARD_FAR for b in data)
        if self.far == "echo":
            self.queue_toward_near(data)
        elif self.far == "modbus":
            for request in self.modbus.take(data, now):
                due = now
                if self.late_left > 0:
                    self.late_left -= 1
                    due += self.late_ms / 1000
                if self.replies:
                    due = max(due, self.replies[-1][0])
                self.replies.append([due, request])

    def queue_toward_near(self, data):
        if self.mismatched():
            data = bytes(b ^ TOWARD_NEAR for b in data)
        self.toward_near += data

    def run(self, deadline):
        while time.monotonic() < deadline:
            now = time.monotonic()
            while self.replies and self.replies[0][0] <= now:
                _, request = self.replies.pop(0)
                reply = self.modbus.reply(request)
                if request[0] != 0:  # a broadcast is carried out, unanswered
                    self.modbus.answered = (self.modbus.answered + 1) & 0xFFFF
                    self.queue_toward_near(reply)
            rate = self.rate()
            timeout = 0.2
            if self.replies:
                timeout = min(timeout, max(0.0, self.replies[0][0] - now))
            readers = [self.listener] if self.control is None else [self.control]
            if self.rx.allowed(rate, now) >= 1:
                readers.append(self.master)
            else:
                timeout = min(timeout, self.rx.wait(rate))
            writers = []
            if self.toward_near:
                if self.tx.allowed(rate, now) >= 1:
                    writers.append(self.master)
                else:
                    timeout = min(timeout, self.tx.wait(rate))
            ready, writable, _ = select.select(readers, writers, [], timeout)
            now = time.monotonic()
            if self.listener in ready:
                self.control, _ = self.listener.accept()
                log("the guest's control line is connected")
            if self.control is not None and self.control in ready:
                chunk = self.control.recv(4096)
                if not chunk:
                    log("the control line ended")
                    return 0
                self.control_buf += chunk
                while b"\n" in self.control_buf:
                    text, self.control_buf = self.control_buf.split(b"\n", 1)
                    self.on_control(text.decode(errors="replace"))
            if self.master in ready:
                n = self.rx.allowed(rate, now)
                try:
                    data = os.read(self.master, max(n, 1))
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.EIO):
                        raise
                    data = b""
                self.rx.spend(len(data))
                if data:
                    self.from_line(data, now)
            if self.master in writable:
                n = self.tx.allowed(rate, now)
                try:
                    written = os.write(self.master, bytes(self.toward_near[:max(n, 1)]))
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.EIO):
                        raise
                    written = 0
                self.tx.spend(written)
                del self.toward_near[:written]
        log("deadline passed")
        return 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("table")
    ap.add_argument("results")
    ap.add_argument("ready")
    ap.add_argument("--deadline", type=float, default=600)
    args = ap.parse_args()
    far = FarEnd(args)
    return far.run(time.monotonic() + args.deadline)


if __name__ == "__main__":
    sys.exit(main())
