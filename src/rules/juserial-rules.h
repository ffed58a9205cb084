/*
 * juserial-rules.h - the rules the library applies to the line settings and
 * the port manager's parameters: the rates the device runs and the fallback
 * for any other, the texts a sync writes for each setting, the twenty
 * parameters a port-manager handle binds and how their names are built for a
 * port. Nothing here calls the parameter service (see port-probe.h).
 *
 * Not installed. The shared library carries these rules without exporting
 * them; juserial, the fault model and the fuzzer link the same code (the
 * juserialport_rules target), so that they read the same names and texts.
 * C++ without its runtime: nothing here throws or allocates but through GLib.
 */
#ifndef JUSERIAL_RULES_H
#define JUSERIAL_RULES_H

#include <glib.h>
#include <stddef.h>
#include <termios.h>

#include "juserialport.h"

G_BEGIN_DECLS

/* Which handle setting a port-manager parameter row carries. */
typedef enum {
  PORT_PARAM_KIND_NONE = 0,
  PORT_PARAM_KIND_ENABLE = 1,
  PORT_PARAM_KIND_PORTMODE = 2,
  PORT_PARAM_KIND_BAUDRATE = 3,
  PORT_PARAM_KIND_DATABITS = 4,
  PORT_PARAM_KIND_STOPBITS = 5,
  PORT_PARAM_KIND_PARITY = 6,
  PORT_PARAM_KIND_TERMINATION = 7,
  PORT_PARAM_KIND_BIAS = 8
} PortParamKind;

/* One port-manager parameter: a template row of port_param_table, or a
 * handle's bound row (name and value owned by the row). */
typedef struct PortParamRow {
  const gchar *template_name;
  gchar *name;
  gchar *value;
  PortParamKind kind;
  const gchar *default_value;
} PortParamRow;

enum { PORT_PARAM_ROWS = 20 };

/* The rows that code picks by position. Each is checked against its
 * template where the table is defined, so a row inserted into the table
 * cannot quietly move one of them. */
typedef enum {
  PORT_PARAM_ROW_PORTMODE = 2,
  PORT_PARAM_ROW_BAUDRATE = 3,
  PORT_PARAM_ROW_DATABITS = 4,
  PORT_PARAM_ROW_STOPBITS = 5,
  PORT_PARAM_ROW_PARITY = 6,
  PORT_PARAM_ROW_BIAS = 7,
  PORT_PARAM_ROW_TERMINATION = 8,
  PORT_PARAM_ROW_PORT_GROUP = 10,
  PORT_PARAM_ROW_TCP_SERVER_ENABLED = 12,
  PORT_PARAM_ROW_ALLOWED_ADDRESSES = 14,
  PORT_PARAM_ROW_LISTENER_ENABLED = 18,
  PORT_PARAM_ROW_LISTENER_PORT = 19
} PortParamRowIndex;

/* The twenty parameters in binding order. A template holds "%d" (the port
 * index), "%s" (the port's group, read from the service) or neither. A row
 * with a default value is forced to it at binding; a row with a kind other
 * than PORT_PARAM_KIND_NONE is written by every sync. */
extern const PortParamRow port_param_table[PORT_PARAM_ROWS];

G_END_DECLS

namespace ju_internal {

// The line speeds both backends know; any other rate runs at 9600.
struct BaudEntry {
  guint32 rate;
  speed_t speed;
  const gchar *text;
};

inline constexpr BaudEntry kBaudTable[] = {
    {300, B300, "300"},          {600, B600, "600"},          {1200, B1200, "1200"},
    {2400, B2400, "2400"},       {4800, B4800, "4800"},       {9600, B9600, "9600"},
    {19200, B19200, "19200"},    {38400, B38400, "38400"},    {57600, B57600, "57600"},
    {115200, B115200, "115200"}, {230400, B230400, "230400"}, {460800, B460800, "460800"},
};
inline constexpr BaudEntry kFallbackBaud = {9600, B9600, "9600"};

// The entry a stored rate runs at: its own, or the fallback.
const BaudEntry &baud_entry(guint32 rate);

// A setting's value and the text that a sync writes for it.
struct SettingText {
  gint64 value;
  const gchar *text;
};

// The texts of the settings other than the rate, with the value that any
// stored value outside the table runs as.
inline constexpr SettingText kPortmodeTexts[] = {{JU_SERIAL_PORTMODE_RS232, "RS232"},
                                                 {JU_SERIAL_PORTMODE_RS422, "RS422"},
                                                 {JU_SERIAL_PORTMODE_RS485, "RS485"},
                                                 {JU_SERIAL_PORTMODE_RS485_4, "RS485_4"}};
inline constexpr gint64 kFallbackPortmode = JU_SERIAL_PORTMODE_RS422;

inline constexpr SettingText kParityTexts[] = {{JU_SERIAL_PARITY_NONE, "None"},
                                               {JU_SERIAL_PARITY_EVEN, "Even"},
                                               {JU_SERIAL_PARITY_ODD, "Odd"},
                                               {JU_SERIAL_PARITY_MARK, "Mark"},
                                               {JU_SERIAL_PARITY_SPACE, "Space"}};
inline constexpr gint64 kFallbackParity = JU_SERIAL_PARITY_NONE;

inline constexpr SettingText kDatabitsTexts[] = {{7, "7"}, {8, "8"}};
inline constexpr gint64 kFallbackDatabits = 8;

inline constexpr SettingText kStopbitsTexts[] = {{1, "1"}, {2, "2"}};
inline constexpr gint64 kFallbackStopbits = 1;

// Enable, bias and termination: 0 is off, any other value on.
inline constexpr SettingText kBooleanTexts[] = {{0, "no"}, {1, "yes"}};
inline constexpr gint64 kFallbackBoolean = 1;

// The value a stored setting runs as under these rules: the rate or value
// itself where the rules know it, otherwise its fallback. A row of kind
// PORT_PARAM_KIND_NONE carries no setting; its value is returned unchanged.
gint64 effective_setting(PortParamKind kind, gint64 stored);

// The text a sync writes for a stored setting: always one of the texts in
// the tables above ("" for PORT_PARAM_KIND_NONE).
const gchar *setting_text(PortParamKind kind, gint64 stored);

// The setting that a committed parameter text stands for. Only the texts a
// sync writes count (compared exactly); for any other text, NULL included,
// the answer is FALSE and *value is left alone: the library did not write
// it, and no setting of the library corresponds to it.
gboolean setting_from_text(PortParamKind kind, const gchar *text, gint64 *value);

// A template's name for port `port_index`: "%d" becomes the index, else
// "%s" becomes `group` (NULL when `group` is NULL), else the template as it
// stands. Newly allocated (g_free); no text can overflow it or act as a
// format.
gchar *param_name(const gchar *tmpl, gint32 port_index, const gchar *group);

// Whether a template's name needs the port's group (see port-probe.h).
gboolean param_name_needs_group(const gchar *tmpl);

}  // namespace ju_internal

#endif  // JUSERIAL_RULES_H
