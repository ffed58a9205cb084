/*
 * port-probe.h - the two questions the library asks the parameter service
 * about the port itself: is the port manager there, and which group holds
 * the port's line settings.
 *
 * Not installed. Built hidden into the shared library, and linked by the
 * programs of this build that must ask the same way (juserial, the
 * benchmarks): the juserialport_probe target.
 */
#ifndef JUSERIAL_PORT_PROBE_H
#define JUSERIAL_PORT_PROBE_H

#include <glib.h>

namespace ju_internal {

// The port's group name (e.g. "SerialPort1"), read afresh from the
// parameter service; NULL when it has none. Free it with free(): it is the
// client library's text.
char *port_group(gint32 port_index);

// Whether the parameter service holds a readable "root.PortManager" group:
// the port manager serves the port then, and otherwise the library opens
// "/dev/ttyS1" itself. Asks the service afresh; never fails.
gboolean port_manager_present();

}  // namespace ju_internal

#endif  // JUSERIAL_PORT_PROBE_H
