#pragma once
// Files, deterministic data, captured messages and an allocator that remembers
// its largest block, for the patch tests.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package/installer_allocator.h"
#include "package/package_report.h"
#include "tests/support/temp_folder.h"

namespace patch_test {

using bytes = std::vector<std::uint8_t>;

inline void write_file(const std::string& path, const bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

inline bytes read_file(const std::string& path) {
    const std::string contents = test_support::read_file(path);
    return bytes(contents.begin(), contents.end());
}

// Compressible but not trivial, like code: short repeated words with noise.
inline bytes make_data(std::size_t size, std::uint32_t seed) {
    bytes data(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data[i] = (state & 3) == 0 ? static_cast<std::uint8_t>(state >> 8) : static_cast<std::uint8_t>(i / 8 % 61);
    }
    return data;
}

// A new version of old: some bytes changed in place, a stretch inserted and
// one removed, as a rebuild of a program does.
inline bytes edit(const bytes& old_data, std::uint32_t seed) {
    bytes data = old_data;
    if (data.size() < 64)
        return make_data(data.size() + 17, seed);
    for (std::size_t at = seed % 97; at < data.size(); at += data.size() / 13 + 1)
        data[at] = static_cast<std::uint8_t>(data[at] + 1);
    const bytes inserted = make_data(data.size() / 20 + 5, seed + 1);
    data.insert(data.begin() + static_cast<std::ptrdiff_t>(data.size() / 3), inserted.begin(), inserted.end());
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(data.size() * 2 / 3),
               data.begin() + static_cast<std::ptrdiff_t>(data.size() * 2 / 3 + data.size() / 25));
    return data;
}

// Collects package_error messages while alive.
class captured_errors {
public:
    captured_errors() {
        brennamor::package::set_error_message_callback([this](const char* text) { m_messages.emplace_back(text); });
    }
    ~captured_errors() { brennamor::package::set_error_message_callback(nullptr); }
    const std::vector<std::string>& messages() const { return m_messages; }
    std::string last() const { return m_messages.empty() ? std::string() : m_messages.back(); }

private:
    std::vector<std::string> m_messages;
};

// The installer allocator for a test; remembers the largest block asked for.
class measuring_allocator final : public brennamor::package::base_allocator {
public:
    measuring_allocator() { brennamor::package::set_installer_allocator(this); }
    ~measuring_allocator() { brennamor::package::set_installer_allocator(nullptr); }
    void* allocate(std::uint32_t size) override {
        if (size > m_largest)
            m_largest = size;
        return std::malloc(size == 0 ? 1 : size);
    }
    void deallocate(void* pointer) override { std::free(pointer); }
    std::uint32_t largest() const { return m_largest; }

private:
    std::uint32_t m_largest = 0;
};

}  // namespace patch_test
