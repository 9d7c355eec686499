#pragma once
// A test that cannot run on this machine (no user namespaces, not root, no
// lldb...) skips, so that a developer's run stays green; under CI (see ci.h)
// the same skip fails the test.
//
// Used like GTEST_SKIP(): SKIP_OR_FAIL_UNDER_CI() << "why it cannot run";

#include <gtest/gtest.h>

#include "tests/support/ci.h"

namespace test_support {

inline ::testing::TestPartResult::Type skip_outcome() {
    return skips_are_failures() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* skip_heading() {
    return skips_are_failures() ? "Cannot run here, and with CI=true a skip is a failure" : "Skipped";
}

}  // namespace test_support

#define SKIP_OR_FAIL_UNDER_CI() return GTEST_MESSAGE_(::test_support::skip_heading(), ::test_support::skip_outcome())
