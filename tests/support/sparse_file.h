#pragma once
// An empty file of a given length whose contents are all a hole, so that a test
// of a large file costs only the stretches it writes. A plain resize leaves a
// hole on POSIX file systems but writes zeros on Windows, where a file holds
// holes only once it is marked sparse.

#include <cstdint>
#include <string>

namespace test_support {

// Creates or empties path and sets its length; false on failure.
bool make_sparse_file(const std::string& path, std::uint64_t size);

}  // namespace test_support
