// The line rules, and the port manager's parameter table and the names built
// from it.
#include "juserial-rules.h"

#include <string.h>

// Row 14 is forced to the loopback address: the library only ever connects
// from there, and an open allow-list would expose the port to the network.
constexpr PortParamRow port_param_table[PORT_PARAM_ROWS] = {
    {"root.Serial.NbrOfPorts", nullptr, nullptr, PORT_PARAM_KIND_NONE, nullptr},
    {"root.Serial.PurposePort1", nullptr, nullptr, PORT_PARAM_KIND_NONE, "TCPIP"},
    {"root.%s.PortMode", nullptr, nullptr, PORT_PARAM_KIND_PORTMODE, nullptr},
    {"root.%s.BaudRate", nullptr, nullptr, PORT_PARAM_KIND_BAUDRATE, nullptr},
    {"root.%s.DataBits", nullptr, nullptr, PORT_PARAM_KIND_DATABITS, nullptr},
    {"root.%s.StopBits", nullptr, nullptr, PORT_PARAM_KIND_STOPBITS, nullptr},
    {"root.%s.Parity", nullptr, nullptr, PORT_PARAM_KIND_PARITY, nullptr},
    {"root.%s.Bias", nullptr, nullptr, PORT_PARAM_KIND_BIAS, nullptr},
    {"root.%s.Termination", nullptr, nullptr, PORT_PARAM_KIND_TERMINATION, nullptr},
    {"root.PortManager.P%d.PortType", nullptr, nullptr, PORT_PARAM_KIND_NONE, "serial"},
    {"root.PortManager.P%d.PortGroup", nullptr, nullptr, PORT_PARAM_KIND_NONE, nullptr},
    {"root.PortManager.P%d.SerialCGI.Enabled", nullptr, nullptr, PORT_PARAM_KIND_NONE, "no"},
    {"root.PortManager.P%d.GenericTCPServer.Enabled", nullptr, nullptr, PORT_PARAM_KIND_ENABLE,
     "yes"},
    {"root.PortManager.P%d.GenericTCPServer.Timeout", nullptr, nullptr, PORT_PARAM_KIND_NONE, "0"},
    {"root.PortManager.P%d.GenericTCPServer.AllowedIPAddresses", nullptr, nullptr,
     PORT_PARAM_KIND_NONE, "127.0.0.1"},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Enabled", nullptr, nullptr,
     PORT_PARAM_KIND_NONE, nullptr},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Host", nullptr, nullptr, PORT_PARAM_KIND_NONE,
     nullptr},
    {"root.PortManager.P%d.GenericTCPServer.ConnectTo.Port", nullptr, nullptr, PORT_PARAM_KIND_NONE,
     nullptr},
    {"root.PortManager.P%d.GenericTCPServer.Listener.Enabled", nullptr, nullptr,
     PORT_PARAM_KIND_ENABLE, "yes"},
    {"root.PortManager.P%d.GenericTCPServer.Listener.Port", nullptr, nullptr, PORT_PARAM_KIND_NONE,
     nullptr},
};

namespace {

// Written out because strcmp is not usable in a constant expression. The loop stops at the first
// difference or at the end of a, and the last comparison then holds only if both texts ended
// together: "ab" against "abc" stops at the NUL against 'c' and is unequal.
constexpr bool same_text(const char *a, const char *b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

constexpr bool row_is(PortParamRowIndex row, const char *tmpl) {
  return same_text(port_param_table[row].template_name, tmpl);
}

// Row numbers count from 0, so PORTMODE (2) is the third row. A row put in at the front makes
// these checks fail until the enum is renumbered.
static_assert(row_is(PORT_PARAM_ROW_PORTMODE, "root.%s.PortMode"));
static_assert(row_is(PORT_PARAM_ROW_BAUDRATE, "root.%s.BaudRate"));
static_assert(row_is(PORT_PARAM_ROW_DATABITS, "root.%s.DataBits"));
static_assert(row_is(PORT_PARAM_ROW_STOPBITS, "root.%s.StopBits"));
static_assert(row_is(PORT_PARAM_ROW_PARITY, "root.%s.Parity"));
static_assert(row_is(PORT_PARAM_ROW_BIAS, "root.%s.Bias"));
static_assert(row_is(PORT_PARAM_ROW_TERMINATION, "root.%s.Termination"));
static_assert(row_is(PORT_PARAM_ROW_PORT_GROUP, "root.PortManager.P%d.PortGroup"));
static_assert(row_is(PORT_PARAM_ROW_TCP_SERVER_ENABLED,
                     "root.PortManager.P%d.GenericTCPServer.Enabled"));
static_assert(row_is(PORT_PARAM_ROW_ALLOWED_ADDRESSES,
                     "root.PortManager.P%d.GenericTCPServer.AllowedIPAddresses"));
static_assert(row_is(PORT_PARAM_ROW_LISTENER_ENABLED,
                     "root.PortManager.P%d.GenericTCPServer.Listener.Enabled"));
// This is the last row, so it guards the length too: with one row removed, the last element has a
// null template name, and reading it here does not compile.
static_assert(row_is(PORT_PARAM_ROW_LISTENER_PORT,
                     "root.PortManager.P%d.GenericTCPServer.Listener.Port"));

// The texts of one setting other than the rate, and what any other value
// runs as.
struct TextRule {
  // Points into one of the constant tables of the header; the rule owns nothing.
  const ju_internal::SettingText *texts;
  size_t count;
  gint64 fallback;
};

// Taking the array by reference lets the compiler deduce N, so the count follows the table when an
// entry is added.
template <size_t N>
constexpr TextRule rule_of(const ju_internal::SettingText (&texts)[N], gint64 fallback) {
  return {texts, N, fallback};
}

constexpr TextRule kPortmodeRule =
    rule_of(ju_internal::kPortmodeTexts, ju_internal::kFallbackPortmode);
constexpr TextRule kParityRule = rule_of(ju_internal::kParityTexts, ju_internal::kFallbackParity);
constexpr TextRule kDatabitsRule =
    rule_of(ju_internal::kDatabitsTexts, ju_internal::kFallbackDatabits);
constexpr TextRule kStopbitsRule =
    rule_of(ju_internal::kStopbitsTexts, ju_internal::kFallbackStopbits);
// Only 0 matches "no". A stored 5 or -1 matches neither entry and runs as the fallback 1, "yes".
constexpr TextRule kBooleanRule =
    rule_of(ju_internal::kBooleanTexts, ju_internal::kFallbackBoolean);

// NULL for the rate (its own table) and for a row without a setting.
const TextRule *text_rule(PortParamKind kind) {
  // There is no default label, so a compiler can warn about a kind that is added to the enum but
  // not handled here. Such a kind would get NULL and be treated like a row without a setting.
  switch (kind) {
    case PORT_PARAM_KIND_PORTMODE:
      return &kPortmodeRule;
    case PORT_PARAM_KIND_PARITY:
      return &kParityRule;
    case PORT_PARAM_KIND_DATABITS:
      return &kDatabitsRule;
    case PORT_PARAM_KIND_STOPBITS:
      return &kStopbitsRule;
    case PORT_PARAM_KIND_ENABLE:
    case PORT_PARAM_KIND_TERMINATION:
    case PORT_PARAM_KIND_BIAS:
      return &kBooleanRule;
    case PORT_PARAM_KIND_BAUDRATE:
    case PORT_PARAM_KIND_NONE:
      break;
  }
  return nullptr;
}

// One pass does both jobs: an exact match returns at once, and the fallback's entry is remembered
// on the way. Stored data bits of 6 match neither 7 nor 8, so the entry for 8 comes back.
const ju_internal::SettingText &text_entry(const TextRule &rule, gint64 stored) {
  // Starting at the first entry keeps the returned reference valid even if a rule's fallback is
  // not in its table. The table must therefore have at least one entry.
  const ju_internal::SettingText *fallback = rule.texts;
  for (size_t i = 0; i < rule.count; ++i) {
    if (rule.texts[i].value == stored) {
      return rule.texts[i];
    }
    if (rule.texts[i].value == rule.fallback) {
      fallback = &rule.texts[i];
    }
  }
  return *fallback;
}

// The template with its two-character placeholder at `at` replaced by
// `text`, sized to fit.
gchar *splice(const gchar *tmpl, const gchar *at, const gchar *text) {
  // `at` must point into tmpl. For "root.%s.Parity" and "SerialPort1" the parts are 5, 11 and 7
  // characters, so 24 bytes are allocated with the NUL.
  const size_t head = static_cast<size_t>(at - tmpl);
  const size_t middle = strlen(text);
  const size_t tail = strlen(at + 2);
  // g_malloc ends the program when memory runs out, so there is no NULL to check for.
  auto *name = static_cast<gchar *>(g_malloc(head + middle + tail + 1));
  memcpy(name, tmpl, head);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the tail brings the NUL
  memcpy(name + head, text, middle);
  memcpy(name + head + middle, at + 2, tail + 1);
  return name;
}

}  // namespace

namespace ju_internal {

// The reference is to a constant that lives as long as the program. 57600 finds its own entry;
// 14400 has none and gets 9600.
const BaudEntry &baud_entry(guint32 rate) {
  for (const BaudEntry &entry : kBaudTable) {
    if (entry.rate == rate) {
      return entry;
    }
  }
  return kFallbackBaud;
}

gint64 effective_setting(PortParamKind kind, gint64 stored) {
  if (kind == PORT_PARAM_KIND_BAUDRATE) {
    // The range is checked before narrowing to 32 bits. Without it 4294967596 (2^32 + 300) would
    // wrap to 300 and pass for a known rate instead of falling back to 9600.
    const bool a_rate = stored >= 0 && stored <= G_MAXUINT32;
    return a_rate ? baud_entry(static_cast<guint32>(stored)).rate : kFallbackBaud.rate;
  }
  const TextRule *rule = text_rule(kind);
  return rule != nullptr ? text_entry(*rule, stored).value : stored;
}

// The text is a constant that the caller must not free. It comes from the same entry as the value
// effective_setting reports, so what is written and what is reported agree.
const gchar *setting_text(PortParamKind kind, gint64 stored) {
  if (kind == PORT_PARAM_KIND_BAUDRATE) {
    // The cast loses nothing, because effective_setting has already reduced the stored value to a
    // rate in the table.
    return baud_entry(static_cast<guint32>(effective_setting(kind, stored))).text;
  }
  const TextRule *rule = text_rule(kind);
  return rule != nullptr ? text_entry(*rule, stored).text : "";
}

// Unlike setting_text, this has no fallback. A stored 14400 is written as "9600" and reads back as
// 9600, while the text "14400" itself gives FALSE.
gboolean setting_from_text(PortParamKind kind, const gchar *text, gint64 *value) {
  if (text == nullptr) {
    return FALSE;
  }
  if (kind == PORT_PARAM_KIND_BAUDRATE) {
    for (const BaudEntry &entry : kBaudTable) {
      if (strcmp(entry.text, text) == 0) {
        *value = entry.rate;
        return TRUE;
      }
    }
    return FALSE;
  }
  const TextRule *rule = text_rule(kind);
  // A kind without a setting has no rule, so the loop never starts and the answer is FALSE.
  for (size_t i = 0; rule != nullptr && i < rule->count; ++i) {
    if (strcmp(rule->texts[i].text, text) == 0) {
      *value = rule->texts[i].value;
      return TRUE;
    }
  }
  return FALSE;
}

// Must test in the same order as param_name: a template holding both placeholders is filled with
// the index and needs no group. If the two disagreed, resolve_name could pass no group where one
// is needed, and the binding would stop at that row.
gboolean param_name_needs_group(const gchar *tmpl) {
  return strstr(tmpl, "%d") == nullptr && strstr(tmpl, "%s") != nullptr;
}

// "%d" is tested first, then "%s".
gchar *param_name(const gchar *tmpl, gint32 port_index, const gchar *group) {
  const gchar *at = strstr(tmpl, "%d");
  if (at != nullptr) {
    // The longest index, "-2147483648", takes 12 bytes with its NUL.
    gchar index[16];
    g_snprintf(index, sizeof index, "%d", port_index);
    // Only the first placeholder is replaced.
    return splice(tmpl, at, index);
  }
  at = strstr(tmpl, "%s");
  if (at == nullptr) {
    // A copy even when nothing is replaced, so that the caller can g_free the result in every
    // case.
    return g_strdup(tmpl);
  }
  return group != nullptr ? splice(tmpl, at, group) : nullptr;
}

}  // namespace ju_internal
