/*
 * Checks how result codes become text and GError values. One table of code and text pairs drives
 * two tests: the first compares the plain lookup, the second sends the same rows through error
 * reporting and expects domain, code and text to arrive unchanged. The last test covers a null
 * error location and one that is already filled.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "juserialport.h"

namespace {

struct CodeCase {
  gint32 code;
  const char *text;
};

// Both table-driven tests read these rows, so a new code needs its row here only. Neighbours pin
// the edges: -18 is a configuration error while -19 must already be unspecified.
const CodeCase kCodeCases[] = {
    {0, "JUSerial operation successful"},
    {-5, "JUSerial read timeout"},
    {-10, "JUSerial configuration error"},
    {-14, "JUSerial configuration error"},
    {-18, "JUSerial configuration error"},
    {-20, "JUSerial transport error"},
    {-30, "JUSerial callback error"},
    {-100, "JUSerial is not initialized"},
    // Everything else is unspecified, on both sides of each listed code.
    {-1, "JUSerial unspecified error"},
    {-4, "JUSerial unspecified error"},
    {-6, "JUSerial unspecified error"},
    {-9, "JUSerial unspecified error"},
    {-19, "JUSerial unspecified error"},
    {-21, "JUSerial unspecified error"},
    {-29, "JUSerial unspecified error"},
    {-31, "JUSerial unspecified error"},
    {-99, "JUSerial unspecified error"},
    {-101, "JUSerial unspecified error"},
    {1, "JUSerial unspecified error"},
    {100, "JUSerial unspecified error"},
    {INT_MAX, "JUSerial unspecified error"},
    {INT_MIN, "JUSerial unspecified error"},
};

TEST(ResultCodes, EveryCodeHasItsText) {
  for (const CodeCase &c : kCodeCases) {
    EXPECT_STREQ(internal_errno2str(c.code), c.text) << "code " << c.code;
  }
}

TEST(ResultCodes, ReportedErrorCarriesDomainCodeAndText) {
  for (const CodeCase &c : kCodeCases) {
    // Starts null on each pass, because a location that still held an error would keep it instead
    // of taking the new one.
    GError *error = nullptr;
    internal_set_error(c.code, &error);
    // Stops the test here, since the checks below dereference the pointer.
    ASSERT_NE(error, nullptr) << "code " << c.code;
    // GLib gives equal strings the same quark, so comparing the integers compares the domain
    // names.
    EXPECT_EQ(error->domain, g_quark_from_string("JUSerialError"));
    EXPECT_EQ(error->code, c.code);
    EXPECT_STREQ(error->message, c.text);
    g_error_free(error);
  }
}

TEST(ResultCodes, ReportingFollowsGLibRules) {
  internal_set_error(JU_SERIAL_RESULT_CONFIG_ERROR, nullptr);  // nothing happens

  GError *first = nullptr;
  internal_set_error(JU_SERIAL_RESULT_CONFIG_ERROR, &first);
  GError *kept = first;
  // GLib warns about the overwrite and keeps the first error.
  internal_set_error(JU_SERIAL_RESULT_NOT_INITIALIZED, &first);
  // Compares addresses, so even an equal error allocated in its place would fail.
  EXPECT_EQ(first, kept);
  EXPECT_EQ(first->code, JU_SERIAL_RESULT_CONFIG_ERROR);
  g_error_free(first);
}

}  // namespace
