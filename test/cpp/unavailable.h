// A test that needs what this machine lacks (a namespace, a tool, a file of the machine's own)
// is skipped with the reason; under CI=true every test must run, so the same test fails with it.
// A CI machine that lost a capability would otherwise pass with the tests that need it unrun.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace quon_test {

inline bool everyTestMustRun() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace quon_test

// Ends the current test: a skip with `reason`, or a failure with it under CI=true.
#define QUON_UNAVAILABLE_HERE(reason)                          \
  do {                                                         \
    if (::quon_test::everyTestMustRun()) {                     \
      FAIL() << (reason) << " (CI=true: every test must run)"; \
    } else {                                                   \
      GTEST_SKIP() << (reason);                                \
    }                                                          \
  } while (0)
