/* Opens the port, applies 115200 8N1, and says what it found. */
#include <stdio.h>

#include "juserialport.h"

/* Only a failed init ends with status 1; a failed sync or descriptor request is printed and the
   status stays 0. */
int main(void) {
  GError *error = NULL;
  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == NULL) {
    printf("no serial port here: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  ju_serial_set_baudrate(port, 115200, NULL);
  ju_serial_set_databits(port, 8, NULL);
  ju_serial_set_stopbits(port, 1, NULL);
  ju_serial_set_parity(port, JU_SERIAL_PARITY_NONE, NULL);
  /* Needed before the sync: under the port manager, syncing a disabled port switches its TCP
     server off, leaving no descriptor to get. */
  ju_serial_port_enable(port, TRUE, NULL);
  if (!ju_serial_sync_port_settings(port, &error)) {
    printf("settings not applied: %s\n", error->message);
    /* Also resets error to NULL, so the descriptor request can report through it. */
    g_clear_error(&error);
  } else {
    printf("port set to 115200 8N1\n");
  }
  gint32 fd = ju_serial_get_fd(port, &error);
  if (fd < 0) {
    printf("no data descriptor: %s\n", error->message);
    g_clear_error(&error);
  } else {
    printf("read and write the port's data on descriptor %d\n", fd);
  }
  ju_serial_cleanup(port); /* closes fd */
  return 0;
}
