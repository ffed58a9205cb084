/*
 * The port-manager backend on the emulated device: the parameter store (the
 * stand-in's file store) holds the "root.PortManager" group with the port's
 * parameters, and the board's port manager (board_sim's, on the same model
 * as juserial-sim's) follows the commits: once the sync enables the port it
 * listens on 127.0.0.1 and bridges its client to the real UART at
 * /dev/ttyS1 with the committed settings. The application syncs (with the
 * real 3-second pause), takes the descriptor from ju_serial_get_fd and
 * exchanges bytes through it with the host-side peer behind the UART.
 *
 *   guest_pm STORE PORT_MANAGER   (PORT_MANAGER: the board's juserial-sim)
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <juserialport.h>
#include <linux/serial.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <velmo.h>

#include "guest.h"

/* Drives the port-manager backend from parameter store to UART: it starts the bridge, syncs
   settings through the library, exchanges data over the returned descriptor and then inspects
   ttyS1 underneath. The store is written and loaded before the bridge and ju_serial_init use it,
   and the bridge must report ready before the library is opened. The line is inspected while the
   first connection is still open, because closing it comes just before the wait for the bridge to
   end. Setup failures return at once, while later ones are counted and the run continues to its
   cleanup. */
enum { kListenerPort = 4001 };

/* Mode, baud rate, parity, port type and both server switches start with values other than those
   main checks after the sync, so a sync that commits nothing cannot pass. The listener port must
   stay equal to kListenerPort. */
static const char kStore[] =
    "[root.PortManager]\n"
    "root.Serial.NbrOfPorts=1\n"
    "root.Serial.PurposePort1=Console\n"
    "root.Serial.Port1.PortMode=RS485\n"
    "root.Serial.Port1.BaudRate=9600\n"
    "root.Serial.Port1.DataBits=8\n"
    "root.Serial.Port1.StopBits=1\n"
    "root.Serial.Port1.Parity=None\n"
    "root.Serial.Port1.Bias=no\n"
    "root.Serial.Port1.Termination=no\n"
    "root.PortManager.P0.PortType=none\n"
    "root.PortManager.P0.PortGroup=Serial.Port1\n"
    "root.PortManager.P0.SerialCGI.Enabled=yes\n"
    "root.PortManager.P0.GenericTCPServer.Enabled=no\n"
    "root.PortManager.P0.GenericTCPServer.Timeout=30\n"
    "root.PortManager.P0.GenericTCPServer.AllowedIPAddresses=127.0.0.1\n"
    "root.PortManager.P0.GenericTCPServer.ConnectTo.Enabled=no\n"
    "root.PortManager.P0.GenericTCPServer.ConnectTo.Host=\n"
    "root.PortManager.P0.GenericTCPServer.ConnectTo.Port=0\n"
    "root.PortManager.P0.GenericTCPServer.Listener.Enabled=no\n"
    "root.PortManager.P0.GenericTCPServer.Listener.Port=4001\n";

/* The port manager's control socket (board_sim.cpp's kControl). */
static const char kControl[] = "/tmp/port-manager.sock";

/* Runs `program port-manager store`; its pid once it has bound its control
 * socket (within 10 s), else -1. */
static pid_t start_port_manager(const char *program, const char *store) {
  unlink(kControl);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program, program, "port-manager", store, (char *)NULL);
    fprintf(stderr, "exec %s: %s\n", program, strerror(errno));
    _exit(127);
  }
  for (int i = 0; pid > 0 && i < 1000; ++i) {
    if (access(kControl, F_OK) == 0) {
      return pid;
    }
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      return -1;
    }
    usleep(10000);
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
  }
  return -1;
}

static void check_committed(const char *name, const char *want) {
  const char *got = velmo_sim_committed_value(name);
  guest_check(got != NULL && strcmp(got, want) == 0, "committed %s is \"%s\", expected \"%s\"",
              name, got ? got : "(absent)", want);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc != 3) {
    fprintf(stderr, "usage: guest_pm STORE BRIDGE\n");
    return 2;
  }
  const char *store = argv[1];
  printf("== port-manager backend through the real UART\n");
  if (!guest_uart_is_16550a(1)) {
    printf("FAIL: no 16550A behind ttyS1: no result of this run can be trusted\n");
    return 1;
  }
  FILE *f = fopen(store, "w");
  if (f == NULL || fputs(kStore, f) < 0 || fclose(f) != 0 || velmo_sim_load(store) != 0) {
    printf("FAIL: cannot prepare the parameter store %s\n", store);
    return 1;
  }
  const pid_t manager = start_port_manager(argv[2], store);
  if (manager < 0) {
    printf("FAIL: the port manager did not start\n");
    return 1;
  }

  GError *error = NULL;
  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == NULL) {
    printf("FAIL: ju_serial_init: %s\n", error ? error->message : "no error");
    kill(manager, SIGTERM);
    return 1;
  }
  gboolean ok = ju_serial_set_portmode(port, JU_SERIAL_PORTMODE_RS232, &error) &&
                ju_serial_set_baudrate(port, 57600, &error) &&
                ju_serial_set_databits(port, 8, &error) &&
                ju_serial_set_stopbits(port, 1, &error) &&
                ju_serial_set_parity(port, JU_SERIAL_PARITY_ODD, &error) &&
                ju_serial_port_enable(port, TRUE, &error);
  guest_check(ok, "a setter failed");

  const long long before = guest_now_ms();
  ok = ju_serial_sync_port_settings(port, &error);
  const long long took = guest_now_ms() - before;
  printf("sync: %s in %lld ms, %u commit(s)\n", ok ? "TRUE" : "FALSE", took,
         velmo_sim_commit_count());
  guest_check(ok && error == NULL, "sync failed: %s", error ? error->message : "no error");
  guest_check(took >= 3000, "sync returned after %lld ms, before the port manager's 3 s", took);
  guest_check(velmo_sim_commit_count() == 1, "%u commits", velmo_sim_commit_count());
  check_committed("root.Serial.Port1.PortMode", "RS232");
  check_committed("root.Serial.Port1.BaudRate", "57600");
  check_committed("root.Serial.Port1.Parity", "Odd");
  check_committed("root.PortManager.P0.PortType", "serial");
  check_committed("root.PortManager.P0.GenericTCPServer.Enabled", "yes");
  check_committed("root.PortManager.P0.GenericTCPServer.Listener.Enabled", "yes");

  const int fd = ju_serial_get_fd(port, &error);
  guest_check(fd >= 0, "get_fd: %s", error ? error->message : "no error");
  if (fd >= 0) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    guest_check(getpeername(fd, (struct sockaddr *)&peer, &len) == 0 &&
                    peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                    ntohs(peer.sin_port) == kListenerPort,
                "the descriptor is not connected to 127.0.0.1:%d", kListenerPort);

    /* The port manager has opened ttyS1 with the committed settings by the
     * time the first reply comes back. */
    static const char text[] = "port manager: application -> TCP -> ttyS1 -> host";
    guest_check(guest_exchange(fd, (const unsigned char *)text, strlen(text), "pm text") == 0,
                "text through the port manager failed");
    unsigned char binary[255];
    for (size_t i = 0; i < sizeof binary; ++i) {
      binary[i] = (unsigned char)(0xff - i);
    }
    guest_check(guest_exchange(fd, binary, sizeof binary, "pm binary") == 0,
                "binary data through the port manager failed");

    const int tty = open("/dev/ttyS1", O_RDONLY | O_NOCTTY | O_NONBLOCK);
    struct termios t;
    guest_check(tty >= 0 && tcgetattr(tty, &t) == 0, "cannot read ttyS1's attributes");
    if (tty >= 0) {
      char described[128];
      guest_describe_cflag(t.c_cflag, described, sizeof described);
      const tcflag_t line = t.c_cflag & (CBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
      guest_check(line == (B57600 | CS8 | PARENB | PARODD),
                  "ttyS1 does not run the committed 57600 8O1");
      /* The UART itself: 8 bits, odd parity, one stop bit (LCR 0x0b), and
       * the divisor for 57600. Nothing is in flight at this point. */
      struct serial_struct info;
      memset(&info, 0, sizeof info);
      unsigned lcr = 0, divisor = 0;
      const int got = ioctl(tty, TIOCGSERIAL, &info) == 0 && info.baud_base > 0
                          ? guest_uart_registers((unsigned long)info.port, &lcr, &divisor)
                          : -1;
      printf("ttyS1 while the port manager serves: %s; UART LCR %#04x, divisor %u\n", described,
             lcr, divisor);
      guest_check(got == 0 && lcr == 0x0b && divisor > 0 && info.baud_base / (int)divisor == 57600,
                  "the UART does not run 57600 8O1 (LCR %#04x, divisor %u)", lcr, divisor);
      close(tty);
    }

    /* The port manager serves one client: a second connection is turned
     * away with "Port already in use\r\n" and end of file, and the first
     * descriptor, the application's now, carries on. */
    static const char in_use[] = "Port already in use\r\n";
    GError *second_error = NULL;
    const int second = ju_serial_get_fd(port, &second_error);
    char said[sizeof in_use] = "";
    char more = 0;
    guest_check(second >= 0 && guest_read_exact(second, said, sizeof in_use - 1, 5000) == 0 &&
                    strcmp(said, in_use) == 0 && guest_read_exact(second, &more, 1, 5000) != 0,
                "a second client was not turned away with \"Port already in use\" (%d, %s)", second,
                second_error ? second_error->message : "no error");
    printf("second client: %s", said[0] != '\0' ? said : "(nothing said)\n");
    if (second_error != NULL) {
      g_error_free(second_error);
    }
    guest_check(guest_quit(fd, "pm") == 0, "the first descriptor stopped working");
    close(fd);
  }
  if (error != NULL) {
    g_error_free(error);
  }
  ju_serial_cleanup(port);

  /* The port manager runs on until it is stopped. */
  int status = 0;
  const int ended = waitpid(manager, &status, WNOHANG) == manager;
  guest_check(!ended, "the port manager ended by itself (wait status %d)", status);
  if (!ended) {
    kill(manager, SIGTERM);
    waitpid(manager, NULL, 0);
  }
  printf("== port-manager backend: %s (%d failed checks)\n", guest_failures ? "FAILED" : "passed",
         guest_failures);
  return guest_failures ? 1 : 0;
}
