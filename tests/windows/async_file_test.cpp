// The download file on Windows: error values, names and reparse points; the
// cases every system shares are in tests/unit/http_client/async_file_test.cpp.

// Asio before windows.h: it needs winsock2.h ahead of it.
#include <boost/asio/io_context.hpp>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/async_file.h"
#include "test_folder.h"

namespace {

using quelno::platform::async_file;
using windows_tests::test_folder;

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(windows_async_file, opening_keeps_contents_and_missing_folders_fail) {
    boost::asio::io_context io;
    test_folder folder;
    std::ofstream(folder.path() / L"kept", std::ios::binary) << "abc";
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder.utf8(L"kept"), error)) << error.message();
    EXPECT_EQ(3u, file.size(error));
    EXPECT_FALSE(file.open(folder.utf8(L"no/such/folder"), error));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, error.value());
    EXPECT_FALSE(file.is_open());
    // A name made elsewhere with a non-ASCII letter is the same file here.
    std::ofstream(folder.path() / L"caf\u00e9", std::ios::binary) << "xy";
    ASSERT_TRUE(file.open(folder.utf8(L"caf\u00e9"), error)) << error.message();
    EXPECT_EQ(2u, file.size(error));
}

TEST(windows_async_file, a_link_is_refused_and_what_it_names_is_untouched) {
    boost::asio::io_context io;
    test_folder folder;
    std::ofstream(folder.path() / L"target", std::ios::binary) << "kept";
    if (!windows_tests::make_symbolic_link(folder, L"link", L"target"))
        GTEST_SKIP() << "this system makes no symbolic links here";
    async_file file(io);
    boost::system::error_code error;
    EXPECT_FALSE(file.open(folder.utf8(L"link"), error));
    EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME, error.value());
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ("kept", contents(folder.path() / L"target"));
}

}  // namespace
