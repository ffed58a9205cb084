/*
 * guest.h - helpers shared by the programs that run inside the emulated
 * device: checks that count failures, the UART check, terminal-attribute
 * text, and the frame exchange with the host-side peer (host_peer.py).
 *
 * Frame exchange, over the UART behind /dev/ttyS1:
 *   guest -> peer  'J' kind len payload[len] sum
 *   peer -> guest  'P' kind len reply[len]   sum
 * kind is 'D' (data) or 'Q' (quit: payload is the sender's name, the reply
 * payload the number of data frames the peer has seen, as text). reply is
 * the payload in reverse order; sum is the sum of the payload bytes, low 7
 * bits. Every byte the guest sends is checked by the peer, every byte the
 * peer sends by the guest.
 */
#ifndef JU_DEVICE_GUEST_H
#define JU_DEVICE_GUEST_H

#include <stddef.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A failed check prints "FAIL: ..." and counts; the program's exit status
 * is the count (0: every check held). */
extern int guest_failures;
void guest_check(int ok, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Milliseconds of a monotonic clock. */
long long guest_now_ms(void);

/* 1 when /proc/tty/driver/serial shows a 16550A on line `line`, else 0 (and
 * the reason is printed). */
int guest_uart_is_16550a(int line);

/* Reads the line control register and the divisor latch of the 16550A at
 * PCI I/O port `io_port` (TIOCGSERIAL's port) through /dev/mem: on QEMU's
 * "virt" board the PCI I/O window starts at physical 0x3eff0000. Reading the
 * divisor sets the LCR's DLAB bit for a moment: call it only while the line
 * is idle. 0 on success, -1 (printed) otherwise. */
int guest_uart_registers(unsigned long io_port, unsigned *lcr, unsigned *divisor);

/* The Bxxx constant of a rate in bits per second, 0 when there is none. */
speed_t guest_speed_constant(long rate);
/* The rate of a Bxxx constant, -1 when unknown. */
long guest_speed_rate(speed_t speed);

/* The control flags in words, e.g. "B115200 CS8 CREAD CLOCAL". */
void guest_describe_cflag(tcflag_t cflag, char *out, size_t size);

/* Reads exactly `len` bytes, or writes all of them, within `timeout_ms`
 * (works on blocking and non-blocking descriptors). 0 on success, -1 on
 * timeout, error or end of file. */
int guest_read_exact(int fd, void *buf, size_t len, int timeout_ms);
int guest_write_all(int fd, const void *buf, size_t len, int timeout_ms);

/* Sends one data frame of `len` (1 to 255) bytes and checks the peer's
 * reply. Returns 0 when the reply came back intact, -1 otherwise (printed).
 * `what` names the exchange in the log. */
int guest_exchange(int fd, const unsigned char *payload, size_t len, const char *what);

/* Sends the quit frame with `name` and prints how many data frames the peer
 * has seen. Returns 0 when it answered, -1 otherwise. */
int guest_quit(int fd, const char *name);

#ifdef __cplusplus
}
#endif

#endif
