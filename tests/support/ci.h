#pragma once
// Whether this run is CI's (CI=true in the environment). There scripts/setup.sh
// has installed everything the tests need, so a test that finds something
// missing fails rather than skips: a skipped test would let the run pass untested.

#include <cstdlib>
#include <cstring>

namespace test_support {

inline bool skips_are_failures() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace test_support
