#include "test_pki.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "quelno/crypt/verify_sign.h"
#include "tests/support/temp_folder.h"

#ifndef TEST_PKI_SCRIPT
#error "TEST_PKI_SCRIPT names make_test_pki.sh"
#endif

namespace brennamor::testing {

namespace {

std::vector<std::string>& folders_to_remove() {
    static std::vector<std::string> folders;
    return folders;
}

void remove_folders() {
    for (const auto& folder : folders_to_remove()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

}  // namespace

std::string make_temp_folder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "cannot make a temporary folder";
    // The list exists before the exit handler is registered, so it outlives the handler's run.
    folders_to_remove().push_back(pattern);
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(remove_folders); });
    return pattern;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    const std::string contents = test_support::read_file(path);
    return std::vector<std::uint8_t>(contents.begin(), contents.end());
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
    write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string& test_pki_folder() {
    static const std::string folder = [] {
        std::string made = make_temp_folder("brennamor-pki");
        const int status = run(std::string("'") + TEST_PKI_SCRIPT + "' '" + made + "' '" +
                               quelno::crypt::publisher_subject() + "'");
        EXPECT_EQ(status, 0) << "the test PKI could not be made";
        return made;
    }();
    return folder;
}

std::vector<std::uint8_t> sign_for_package(const std::string& key_path, const std::vector<std::uint8_t>& data) {
    const std::string folder = make_temp_folder("brennamor-sign");
    write_file(folder + "/data", data);
    EXPECT_EQ(run("openssl dgst -sha1 -sign '" + key_path + "' -out '" + folder + "/signature' '" + folder + "/data'"), 0);
    std::vector<std::uint8_t> signature = read_file(folder + "/signature");
    std::reverse(signature.begin(), signature.end());
    return signature;
}

}  // namespace brennamor::testing
