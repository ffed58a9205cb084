// The backend probe and the port's group, asked of the parameter service.
#include "port-probe.h"

#include <stdlib.h>

#include "juserial-rules.h"
#include "velmo-client.h"

namespace ju_internal {

char *port_group(gint32 port_index) {
  gchar *key =
      param_name(port_param_table[PORT_PARAM_ROW_PORT_GROUP].template_name, port_index, nullptr);
  VelmoOptions options = {};
  int error = 0;
  velmo_options_reset(&options);
  char *group = velmo_param_get(key, &options, &error);
  g_free(key);
  if (group == nullptr || error != 0) {
    // A get can return a text and still set the flag, so a failed one may leave something to free.
    free(group);
    return nullptr;
  }
  return group;
}

gboolean port_manager_present() {
  VelmoOptions options = {};
  int error = 0;
  velmo_options_reset(&options);
  VelmoGroup *group = velmo_group_open("root.PortManager", &options, &error);
  // Successful calls leave the flag alone, so 0 afterwards means both open and read succeeded.
  if (error == 0) {
    velmo_group_read(group, &options, &error);
  }
  const gboolean present = error == 0;
  // A missing group still yields a context, with the flag set, so close runs on failure too.
  velmo_group_close(group);
  return present;
}

}  // namespace ju_internal
