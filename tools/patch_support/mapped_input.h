#pragma once
// A whole input file mapped read-only, for the patch tools. An empty file maps
// to an empty range.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brennamor::patch_tools {

class mapped_input {
public:
    mapped_input() = default;
    ~mapped_input();
    mapped_input(const mapped_input&) = delete;
    mapped_input& operator=(const mapped_input&) = delete;

    // False with a reason in error.
    bool open(const std::string& path, std::string& error);
    const std::uint8_t* data() const { return m_data; }
    std::uint64_t size() const { return m_size; }

    // The stretches of the file that hold data, in order; the rest are holes
    // that read as zeros. The whole file when the file system cannot tell.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents() const;

private:
    int m_file = -1;
    const std::uint8_t* m_data = nullptr;
    std::uint64_t m_size = 0;
};

}  // namespace brennamor::patch_tools
