/*
 * Creates or truncates the file and extends it with resize_file, which on POSIX leaves the new
 * length as a hole.
 */
#include "tests/support/sparse_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace test_support {

bool make_sparse_file(const std::string& path, std::uint64_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::error_code error;
    // The error_code overload turns a failure into false instead of an exception.
    std::filesystem::resize_file(path, size, error);
    return !error;
}

}  // namespace test_support
