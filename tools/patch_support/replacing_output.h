#pragma once
// An output file written under a temporary name beside its target and renamed
// over it only when complete, so that a failed run never leaves a half file
// under the target's name.

#include <cstddef>
#include <cstdint>
#include <string>

namespace brennamor::patch_tools {

class replacing_output {
public:
    replacing_output() = default;
    ~replacing_output();
    replacing_output(const replacing_output&) = delete;
    replacing_output& operator=(const replacing_output&) = delete;

    bool open(const std::string& target, std::string& error);
    bool write(const void* data, std::size_t size, std::string& error);
    // The whole file of size bytes mapped for writing (replaces write()).
    std::uint8_t* map(std::uint64_t size, std::string& error);
    // Flushes, syncs and renames over the target.
    bool commit(std::string& error);

private:
    std::string m_target;
    std::string m_temporary;
    int m_file = -1;
    std::uint8_t* m_view = nullptr;
    std::uint64_t m_view_size = 0;
};

}  // namespace brennamor::patch_tools
