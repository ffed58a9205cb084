/*
 * uart-attributes - juserial-sim preloads this into COMMAND on the direct
 * backend, so that its "/dev/ttyS1" keeps the attributes a UART's driver
 * keeps. That "/dev/ttyS1" is a pty, and a pty forces 8 data bits and drops
 * the parity enable bit in every tcsetattr (and glibc's tcsetattr then
 * reports EINVAL for a request the pty kept none of); a UART keeps both.
 *
 * For descriptors of "/dev/ttyS1" only: tcsetattr hands the pty what it
 * can take (CS8, no PARENB) and records the data bits and the parity enable
 * bit asked for in $JU_SIM_DIR/ttyS1-attributes, with the control flags the
 * pty then holds; tcgetattr puts the recorded bits back while the pty still
 * holds those flags (a program that changed the pty without this library
 * sees what the pty holds). juserial-sim reads the same record for the near
 * end's line settings. The record outlives the program, as a UART keeps its
 * settings for the next one. Everything else passes through unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

static const tcflag_t kForced = CSIZE | PARENB; /* what a pty does not keep */

typedef int (*SetFn)(int, int, const struct termios *);
typedef int (*GetFn)(int, struct termios *);

static int is_ttyS1(int fd) {
  struct stat device, opened;
  return fstat(fd, &opened) == 0 && S_ISCHR(opened.st_mode) && stat("/dev/ttyS1", &device) == 0 &&
         device.st_rdev == opened.st_rdev;
}

static int record_path(char *path, size_t size) {
  const char *dir = getenv("JU_SIM_DIR");
  return dir != NULL && snprintf(path, size, "%s/ttyS1-attributes", dir) < (int)size;
}

int tcsetattr(int fd, int action, const struct termios *asked) {
  static SetFn real_set;
  static GetFn real_get;
  if (real_set == NULL) {
    real_set = (SetFn)dlsym(RTLD_NEXT, "tcsetattr");
    real_get = (GetFn)dlsym(RTLD_NEXT, "tcgetattr");
  }
  char path[4096];
  if (asked == NULL || !is_ttyS1(fd) || !record_path(path, sizeof path)) {
    return real_set(fd, action, asked);
  }
  struct termios taken = *asked;
  taken.c_cflag = (taken.c_cflag & ~kForced) | CS8;
  const int result = real_set(fd, action, &taken);
  struct termios held;
  if (result == 0 && real_get(fd, &held) == 0) {
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.%ld", path, (long)getpid());
    FILE *f = fopen(tmp, "w");
    if (f != NULL) {
      fprintf(f, "%lx %lx\n", (unsigned long)(asked->c_cflag & kForced),
              (unsigned long)held.c_cflag);
      if (fclose(f) != 0 || rename(tmp, path) != 0) {
        unlink(tmp);
      }
    }
  }
  return result;
}

int tcgetattr(int fd, struct termios *out) {
  static GetFn real_get;
  if (real_get == NULL) {
    real_get = (GetFn)dlsym(RTLD_NEXT, "tcgetattr");
  }
  const int result = real_get(fd, out);
  char path[4096];
  if (result != 0 || !is_ttyS1(fd) || !record_path(path, sizeof path)) {
    return result;
  }
  FILE *f = fopen(path, "r");
  unsigned long kept = 0, held = 0;
  if (f != NULL) {
    if (fscanf(f, "%lx %lx", &kept, &held) == 2 && held == out->c_cflag) {
      out->c_cflag = (out->c_cflag & ~kForced) | (tcflag_t)kept;
    }
    fclose(f);
  }
  return result;
}
