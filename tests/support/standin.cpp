#include "standin.h"

#include "hooks.h"

namespace standin {

// The vector is new, but the entries it points to still belong to the log.
std::vector<const VelmoCall *> calls() {
  std::vector<const VelmoCall *> calls;
  for (size_t i = 0; i < velmo_sim_log_size(); ++i) {
    calls.push_back(velmo_sim_log_entry(i));
  }
  return calls;
}

::testing::AssertionResult texts_outstanding(unsigned expected) {
  if (!hooks::free_tracking_available()) {
    return ::testing::AssertionFailure()
           << "free() does not reach the stand-in's text accounting in this run, so released "
              "texts cannot be checked (under valgrind, pass "
              "--soname-synonyms=somalloc=nouserintercepts)";
  }
  // Read only once tracking is known to work. A count below the expected one fails just like a
  // leak: a text released too early is an error too.
  const unsigned outstanding = velmo_sim_texts_outstanding();
  if (outstanding != expected) {
    return ::testing::AssertionFailure() << outstanding << " texts from the parameter service "
                                         << "are unreleased, " << expected << " expected";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace standin
