#pragma once
// A fresh folder under the system's temporary folder, removed with everything in
// it; whole files read and written.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Makes a folder of a fresh name (prefix, '-', a random number) under the
// system's temporary folder, only its owner let in where the system has such
// permissions; its path with '/' separators (the tests join names with '/'),
// empty when none could be made. Creating fails while another holds the name,
// so two callers never share one.
inline std::string make_unique_folder(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return "";
    std::mt19937_64 generator(std::random_device{}() ^
                              static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char number[24];
        std::snprintf(number, sizeof number, "%012llx", static_cast<unsigned long long>(generator() & 0xffffffffffffull));
        const fs::path candidate = base / (prefix + "-" + number);
        if (fs::create_directory(candidate, ec)) {
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
            return candidate.generic_string();
        }
        if (ec)
            return "";
    }
    return "";
}

class temp_folder {
public:
    temp_folder() : m_path(make_unique_folder("brennamor-test")) {}
    ~temp_folder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    std::string make_folder(const std::string& name) const {
        std::filesystem::create_directories(*this / name);
        return *this / name;
    }
    std::string make_file(const std::string& name, const std::string& contents = "") const {
        std::filesystem::create_directories(std::filesystem::path(*this / name).parent_path());
        std::ofstream(*this / name, std::ios::binary) << contents;
        return *this / name;
    }

private:
    std::string m_path;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents (making the file when missing).
inline void write_file(const std::string& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace test_support
