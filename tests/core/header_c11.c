/* The public header must compile as plain C11. */
#include "juserialport.h"

int header_c11_check(void);

int header_c11_check(void) {
  GError *error = NULL;
  JUSerialPort *port = NULL;
  JUSerialParity parity = JU_SERIAL_PARITY_MARK;
  JUSerialPortmode mode = JU_SERIAL_PORTMODE_RS485_4;
  /* A NULL handle is answered without touching the error location. */
  if (ju_serial_set_parity(port, parity, &error) || ju_serial_set_portmode(port, mode, &error) ||
      ju_serial_get_fd(port, &error) != -1 || error != NULL) {
    return 0;
  }
  return JU_SERIAL_RESULT_NOT_INITIALIZED;
}
