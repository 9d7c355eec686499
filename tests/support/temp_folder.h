#pragma once
// A fresh folder under the system's temporary folder, removed with everything in
// it; whole files read and written.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace test_support {

// Makes a folder of a fresh name (prefix, '-', a random number) under the
// system's temporary folder; its path with '/' separators, empty when none
// could be made. Creating fails while another holds the name, so two callers
// never share one.
inline std::string make_unique_folder(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / (prefix + "-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec))
            return candidate.generic_string();
    }
    return {};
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

}  // namespace test_support
