// The shared line rules: every text a sync writes reads back as the setting
// it stands for, any other text as none, and stored values outside the
// rules run as their fallback. The parameter names for a port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "juserial-rules.h"

namespace {

using ju_internal::effective_setting;
using ju_internal::setting_from_text;
using ju_internal::setting_text;

// The array is taken by reference so that N is deduced and the whole table is copied; a plain
// pointer would lose the length. Returning a vector lets tables of different sizes sit in the same
// KindTexts field.
template <size_t N>
std::vector<ju_internal::SettingText> texts_of(const ju_internal::SettingText (&table)[N]) {
  return {std::begin(table), std::end(table)};
}

// The baud table has an entry type of its own, so each rate and text is rebuilt as a SettingText
// to go through the same loop as the other kinds.
std::vector<ju_internal::SettingText> rate_texts() {
  std::vector<ju_internal::SettingText> out;
  for (const ju_internal::BaudEntry &entry : ju_internal::kBaudTable) {
    out.push_back({entry.rate, entry.text});
  }
  return out;
}

// The texts the library writes, by kind, from the tables in the header.
struct KindTexts {
  PortParamKind kind;
  std::vector<ju_internal::SettingText> texts;
};

// The three yes/no kinds share one table. PORT_PARAM_KIND_NONE has no row because it has no texts.
// A kind left out here is not covered by the read-back test.
const KindTexts kWritten[] = {
    {PORT_PARAM_KIND_ENABLE, texts_of(ju_internal::kBooleanTexts)},
    {PORT_PARAM_KIND_PORTMODE, texts_of(ju_internal::kPortmodeTexts)},
    {PORT_PARAM_KIND_BAUDRATE, rate_texts()},
    {PORT_PARAM_KIND_DATABITS, texts_of(ju_internal::kDatabitsTexts)},
    {PORT_PARAM_KIND_STOPBITS, texts_of(ju_internal::kStopbitsTexts)},
    {PORT_PARAM_KIND_PARITY, texts_of(ju_internal::kParityTexts)},
    {PORT_PARAM_KIND_TERMINATION, texts_of(ju_internal::kBooleanTexts)},
    {PORT_PARAM_KIND_BIAS, texts_of(ju_internal::kBooleanTexts)},
};

TEST(Rules, EveryWrittenTextReadsBackAsItsSetting) {
  for (const KindTexts &written : kWritten) {
    const PortParamKind kind = written.kind;
    for (const ju_internal::SettingText &entry : written.texts) {
      // If the call returned true without storing anything, this start value would remain and fail
      // the comparison with the table's value.
      gint64 value = -12345;
      EXPECT_TRUE(setting_from_text(kind, entry.text, &value)) << entry.text;
      EXPECT_EQ(value, entry.value) << entry.text;
      // The value just read is turned back into text, so both directions must agree. Two texts
      // sharing one value within a kind would fail here, since only one of them could come back.
      EXPECT_STREQ(setting_text(kind, value), entry.text) << "kind " << kind;
    }
  }
}

struct ForeignText {
  PortParamKind kind;
  const char *text;
};

// Matching is exact: a space on either side, a leading zero, or a change of case is refused even
// where the number or word would be the same. A null text is refused too.
TEST(Rules, TextsTheLibraryNeverWritesStandForNoSetting) {
  const ForeignText cases[] = {
      {PORT_PARAM_KIND_BAUDRATE, "921600"}, {PORT_PARAM_KIND_BAUDRATE, " 9600"},
      {PORT_PARAM_KIND_BAUDRATE, "9600 "},  {PORT_PARAM_KIND_BAUDRATE, "09600"},
      {PORT_PARAM_KIND_BAUDRATE, ""},       {PORT_PARAM_KIND_PORTMODE, "rs232"},
      {PORT_PARAM_KIND_PORTMODE, "RS-485"}, {PORT_PARAM_KIND_PARITY, "even"},
      {PORT_PARAM_KIND_DATABITS, "5"},      {PORT_PARAM_KIND_STOPBITS, "1.5"},
      {PORT_PARAM_KIND_BIAS, "on"},         {PORT_PARAM_KIND_ENABLE, "1"},
      {PORT_PARAM_KIND_TERMINATION, "Yes"}, {PORT_PARAM_KIND_NONE, "yes"},
      {PORT_PARAM_KIND_PARITY, nullptr},
  };
  for (const ForeignText &c : cases) {
    gint64 value = -12345;
    EXPECT_FALSE(setting_from_text(c.kind, c.text, &value)) << (c.text ? c.text : "NULL");
    EXPECT_EQ(value, -12345) << "a refused text changed the value";
  }
}

// `stored` goes to both functions, `runs_as` is what effective_setting must return for it, and
// `text` is what setting_text must return.
struct Fallback {
  PortParamKind kind;
  gint64 stored;
  gint64 runs_as;
  const char *text;
};

// The fallback depends on the kind: a rate of 100 runs as 9600, and a bias of 2 runs as 1.
// PORT_PARAM_KIND_NONE has no rule, so 42 passes through unchanged with an empty text.
TEST(Rules, ValuesOutsideTheRulesRunAsTheirFallback) {
  const Fallback cases[] = {
      {PORT_PARAM_KIND_BAUDRATE, 100, 9600, "9600"},
      {PORT_PARAM_KIND_BAUDRATE, 921600, 9600, "9600"},
      {PORT_PARAM_KIND_BAUDRATE, -1, 9600, "9600"},
      {PORT_PARAM_KIND_BAUDRATE, G_MAXUINT32 + gint64{300}, 9600, "9600"},
      {PORT_PARAM_KIND_DATABITS, 5, 8, "8"},
      {PORT_PARAM_KIND_STOPBITS, 0, 1, "1"},
      {PORT_PARAM_KIND_PARITY, 7, JU_SERIAL_PARITY_NONE, "None"},
      {PORT_PARAM_KIND_PORTMODE, 9, JU_SERIAL_PORTMODE_RS422, "RS422"},
      {PORT_PARAM_KIND_PORTMODE, -1, JU_SERIAL_PORTMODE_RS422, "RS422"},
      {PORT_PARAM_KIND_BIAS, 2, 1, "yes"},
      {PORT_PARAM_KIND_ENABLE, -1, 1, "yes"},
      {PORT_PARAM_KIND_NONE, 42, 42, ""},
  };
  for (const Fallback &c : cases) {
    EXPECT_EQ(effective_setting(c.kind, c.stored), c.runs_as)
        << "kind " << c.kind << " " << c.stored;
    // setting_text receives the stored value, not the effective one, so it has to apply the same
    // fallback itself.
    EXPECT_STREQ(setting_text(c.kind, c.stored), c.text) << "kind " << c.kind << " " << c.stored;
  }
}

// The name is allocated and owned by the caller, so it is copied before g_free. A null result
// becomes "(none)", which lets the cases compare plain strings.
std::string name_of(const char *tmpl, gint32 index, const char *group) {
  gchar *name = ju_internal::param_name(tmpl, index, group);
  std::string out = name != nullptr ? name : "(none)";
  g_free(name);
  return out;
}

// The listener template takes the index and ignores the group, while the mode template does the
// reverse.
TEST(Rules, ParameterNamesForAPort) {
  const char *listener = port_param_table[PORT_PARAM_ROW_LISTENER_PORT].template_name;
  const char *mode = port_param_table[PORT_PARAM_ROW_PORTMODE].template_name;
  EXPECT_EQ(name_of(listener, 0, nullptr), "root.PortManager.P0.GenericTCPServer.Listener.Port");
  EXPECT_EQ(name_of(listener, -12, "ignored"),
            "root.PortManager.P-12.GenericTCPServer.Listener.Port");
  EXPECT_EQ(name_of(mode, 0, "SerialPort1"), "root.SerialPort1.PortMode");
  EXPECT_EQ(name_of(mode, 0, "%s%n"), "root.%s%n.PortMode") << "a group is text, not a format";
  EXPECT_EQ(name_of(mode, 0, nullptr), "(none)") << "no group, no name";
  // A template with nowhere to put an index or group comes back unchanged, so the 3 has no effect.
  EXPECT_EQ(name_of("root.Serial.NbrOfPorts", 3, nullptr), "root.Serial.NbrOfPorts");
  EXPECT_TRUE(ju_internal::param_name_needs_group(mode));
  EXPECT_FALSE(ju_internal::param_name_needs_group(listener));
}

}  // namespace
