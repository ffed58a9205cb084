#!/usr/bin/env python3
"""The host side of the emulated device's UART behind /dev/ttyS1.

QEMU listens on 127.0.0.1:PORT for the UART's character device and starts
the guest once this peer has connected. The peer answers the guest's frames
(see guest.h): every data frame is checked (magic, length, checksum) and
answered with its payload reversed; a quit frame is answered with the number
of data frames seen so far. It ends when QEMU closes the connection or after
DEADLINE seconds, and exits 0 only if every frame was intact, at least one
data frame came, and every name in --expect-quit sent its quit frame. With
--leave-after-quits it hangs up once they all have, so that another peer
can take the UART's socket.

  host_peer.py PORT [--deadline S] [--expect-quit NAME ...] [--leave-after-quits]
"""
import argparse
import socket
import sys
import time


def log(text):
    print(f"peer: {text}", flush=True)


def connect(port, deadline):
    # QEMU may not listen yet: retry until it does or the deadline passes.
    while time.monotonic() < deadline:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            time.sleep(0.05)
    return None


class Reader:
    def __init__(self, sock, deadline):
        self.sock, self.deadline, self.buf = sock, deadline, b""

    def take(self, n):
        while len(self.buf) < n:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(min(left, 5))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                raise EOFError
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


def checksum(payload):
    return sum(payload) & 0x7F


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("--deadline", type=float, default=240)
    ap.add_argument("--expect-quit", nargs="*", default=[])
    ap.add_argument("--leave-after-quits", action="store_true")
    args = ap.parse_args()
    deadline = time.monotonic() + args.deadline

    sock = connect(args.port, min(deadline, time.monotonic() + 30))
    if sock is None:
        log(f"nothing listens on 127.0.0.1:{args.port}")
        return 1
    log(f"connected to the UART's socket on 127.0.0.1:{args.port}")
    reader = Reader(sock, deadline)
    frames = received = bad = 0
    quits = []
    while True:
        try:
            magic = reader.take(1)
        except EOFError:
            break
        except TimeoutError:
            log(f"no end within {args.deadline:.0f} s")
            bad += 1
            break
        try:
            if magic != b"J":
                log(f"stray byte {magic!r} outside a frame")
                bad += 1
                continue
            kind, length = reader.take(2)
            payload = reader.take(length)
            (sum_byte,) = reader.take(1)
        except (EOFError, TimeoutError):
            log("frame cut short")
            bad += 1
            break
        if sum_byte != checksum(payload):
            log(f"frame of {length} bytes with a wrong checksum")
            bad += 1
            continue
        if kind == ord("D"):
            frames += 1
            received += length + 4
            reply = payload[::-1]
        elif kind == ord("Q"):
            name = payload.decode("ascii", "replace")
            quits.append(name)
            log(f"quit from '{name}' after {frames} data frames")
            reply = str(frames).encode()
        else:
            log(f"frame of unknown kind {kind:#x}")
            bad += 1
            continue
        sock.sendall(b"P" + bytes([kind, len(reply)]) + reply + bytes([checksum(reply)]))
        if (args.leave_after_quits and args.expect_quit
                and all(n in quits for n in args.expect_quit)):
            log("every quit came: leaving the UART to the next peer")
            break
    sock.close()
    missing = [n for n in args.expect_quit if n not in quits]
    log(f"{frames} data frames ({received} bytes) intact, {bad} bad; quits: {quits}")
    if missing:
        log(f"no quit frame from {missing}")
    return 0 if frames > 0 and bad == 0 and not missing else 1


if __name__ == "__main__":
    sys.exit(main())
