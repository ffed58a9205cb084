// What the tests read back from the stand-in parameter service.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "velmo.h"

namespace standin {

// The call log since its last clear, oldest first (valid until the log
// changes).
std::vector<const VelmoCall *> calls();

// Exactly `expected` texts the service handed out are still unreleased.
// Fails, saying why, when free() tracking does not work in this run: a leak
// check that cannot see frees must not pass.
::testing::AssertionResult texts_outstanding(unsigned expected);

}  // namespace standin
