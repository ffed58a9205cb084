/* A device program built against the installed library alone: opens port 0,
 * stores 115200 8N1 and closes the port again. */
#include <stdio.h>

#include <juserialport.h>

int main(void) {
  GError *error = NULL;
  JUSerialPort *port = ju_serial_init(0, &error);
  if (port == NULL) {
    fprintf(stderr, "consumer: no port: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  gboolean ok = ju_serial_set_baudrate(port, 115200, &error) &&
                ju_serial_set_databits(port, 8, &error) &&
                ju_serial_set_stopbits(port, 1, &error) &&
                ju_serial_set_parity(port, JU_SERIAL_PARITY_NONE, &error);
  if (!ok) {
    fprintf(stderr, "consumer: settings refused: %s\n", error->message);
    g_clear_error(&error);
  }
  ju_serial_cleanup(port);
  if (ok) {
    printf("consumer: port 0 opened, 115200 8N1 stored, closed\n");
  }
  return ok ? 0 : 1;
}
