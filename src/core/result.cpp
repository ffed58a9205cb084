// Result codes, their texts, and the one way a code becomes a GError.
#include "juserial-private.h"

namespace {

struct CodeText {
  gint32 code;
  const gchar *text;
};

constexpr const gchar kConfigText[] = "JUSerial configuration error";
constexpr const gchar kUnspecifiedText[] = "JUSerial unspecified error";

constexpr CodeText kCodeTexts[] = {
    {JU_SERIAL_RESULT_OK, "JUSerial operation successful"},
    {JU_SERIAL_RESULT_READ_TIMEOUT, "JUSerial read timeout"},
    {JU_SERIAL_RESULT_TRANSPORT_ERROR, "JUSerial transport error"},
    {JU_SERIAL_RESULT_CALLBACK_ERROR, "JUSerial callback error"},
    {JU_SERIAL_RESULT_NOT_INITIALIZED, "JUSerial is not initialized"},
};

// -10 to -18 all share the configuration text.
constexpr gint32 kConfigFirst = JU_SERIAL_RESULT_CONFIG_ERROR;
constexpr gint32 kConfigLast = JU_SERIAL_RESULT_CONFIG_ERROR - 8;

}  // namespace

extern "C" {

JU_EXPORT const gchar *internal_errno2str(gint32 code) {
  if (code <= kConfigFirst && code >= kConfigLast) {
    return kConfigText;
  }
  for (const CodeText &entry : kCodeTexts) {
    if (entry.code == code) {
      return entry.text;
    }
  }
  return kUnspecifiedText;
}

JU_EXPORT void internal_set_error(gint32 code, GError **error) {
  const GQuark domain = g_quark_from_string("JUSerialError");
  // The text is an argument, never the format.
  g_set_error(error, domain, code, "%s", internal_errno2str(code));
}

}  // extern "C"
