// Boost is built without exceptions and calls these instead of throwing; the
// program's own hook lives in the diagnostics layer, which these test programs
// do not link. A test that reaches one has failed: it says what and stops.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/assert/source_location.hpp>
#include <boost/throw_exception.hpp>

namespace boost {

void throw_exception(const std::exception& e) {
    std::fprintf(stderr, "boost::throw_exception: %s\n", e.what());
    std::abort();
}

void throw_exception(const std::exception& e, const boost::source_location&) { throw_exception(e); }

}  // namespace boost
