// The HTTP client against a real nginx on 127.0.0.1 (scripts/serve_static.sh):
// a whole download, a resume with a range, and the answers nginx gives when
// the file on disk is already complete or longer than the resource.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/io_context.hpp>

#include "quelno/network_core/http_client.h"
#include "quelno/network_core/http_error.h"
#include "quelno/platform/async_file.h"
#include "tests/support/commands.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using quelno::network_core::http_client;

using test_support::run_command;

// Path-taking wrappers over the string helpers.
std::string read_file(const fs::path& path) { return test_support::read_file(path.string()); }
void write_file(const fs::path& path, std::string_view contents) { test_support::write_file(path.string(), contents); }

// One nginx server and one resource serve the whole suite. Each test gets a fresh io_context and
// client, so each test makes exactly one download.
class nginx_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "http_client_nginx.XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so pattern becomes the folder's name; nullptr
        // means it failed.
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        folder_ = new fs::path(pattern);
        fs::create_directories(*folder_ / "www" / "dir");
        // 3 * 1048576 + 4321 = 3150049 bytes.
        resource_ = new std::string(3 * 1048576 + 4321, '\0');
        for (std::size_t i = 0; i < resource_->size(); ++i)
            (*resource_)[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
        write_file(*folder_ / "www" / "dir" / "file.bpk", *resource_);
        // The script prints the port it serves on; empty output means nginx did not start.
        port_ = new std::string(run_command(std::string(BRENNAMOR_SOURCE_DIR) + "/scripts/serve_static.sh start " +
                                            (*folder_ / "www").string() + " " + (*folder_ / "server").string()));
        ASSERT_FALSE(port_->empty()) << "nginx did not start";
    }

    static void TearDownTestSuite() {
        // Stopping uses the same state folder given at start; removal errors are ignored so the
        // heap members are still freed.
        run_command(std::string(BRENNAMOR_SOURCE_DIR) + "/scripts/serve_static.sh stop " + (*folder_ / "server").string());
        std::error_code ignored;
        fs::remove_all(*folder_, ignored);
        delete folder_;
        delete resource_;
        delete port_;
    }

    // Downloads the resource into the file at target, starting at offset.
    void download(const fs::path& target, std::uint64_t offset) {
        quelno::platform::async_file file(io_);
        boost::system::error_code error;
        ASSERT_TRUE(file.open(target.string(), error)) << error.message();
        // The completion handler counts its calls, so tests can require exactly one. The progress
        // handler sums bytes written, excluding any already on disk.
        client_.get("127.0.0.1", port_->c_str(), "/dir/file.bpk",
                    [this](const boost::system::error_code& e, unsigned short s) {
                        ++completions_;
                        error_ = e;
                        status_ = s;
                    },
                    [this](unsigned int n) { received_ += n; }, &file, offset);
        // restart lets run work after an earlier run returned; run blocks until the get and its
        // file writes have no work left.
        io_.restart();
        io_.run();
        file.close();
    }

    // Heap pointers set in SetUpTestSuite and shared by every test.
    static fs::path* folder_;
    static std::string* resource_;
    static std::string* port_;

    boost::asio::io_context io_;
    // Declared after io_ so that io_ exists when the client is built.
    http_client client_{io_};
    int completions_ = 0;
    boost::system::error_code error_;
    unsigned short status_ = 0;
    std::uint64_t received_ = 0;
};

fs::path* nginx_test::folder_ = nullptr;
std::string* nginx_test::resource_ = nullptr;
std::string* nginx_test::port_ = nullptr;

TEST_F(nginx_test, whole_file_download) {
    const fs::path target = *folder_ / "whole";
    download(target, 0);
    ASSERT_EQ(1, completions_);
    EXPECT_FALSE(error_) << error_.message();
    EXPECT_TRUE(read_file(target) == *resource_);
    EXPECT_EQ(resource_->size(), client_.expected_total());
    EXPECT_EQ(resource_->size(), received_);
}

TEST_F(nginx_test, resume_with_a_range_appends_the_rest) {
    const fs::path target = *folder_ / "resumed";
    // The first 1,500,000 bytes are already in place; only 3150049 - 1500000 = 1650049 should
    // arrive, and the position ends at the full size.
    write_file(target, std::string_view(*resource_).substr(0, 1'500'000));
    download(target, 1'500'000);
    ASSERT_EQ(1, completions_);
    EXPECT_FALSE(error_) << error_.message();
    EXPECT_TRUE(read_file(target) == *resource_);
    EXPECT_EQ(resource_->size() - 1'500'000, received_);
    EXPECT_EQ(resource_->size(), client_.position());
}

TEST_F(nginx_test, complete_file_is_recognised_from_the_range_answer) {
    const fs::path target = *folder_ / "complete";
    write_file(target, *resource_);
    // The offset equals the size, so the client sees no error, status 0 and no bytes, yet still
    // learns the total.
    download(target, resource_->size());
    ASSERT_EQ(1, completions_);
    EXPECT_FALSE(error_) << error_.message();
    EXPECT_EQ(0, status_);
    EXPECT_EQ(resource_->size(), client_.expected_total());
    EXPECT_EQ(0u, received_);
    EXPECT_TRUE(read_file(target) == *resource_);
}

TEST_F(nginx_test, file_longer_than_the_resource_is_refused) {
    const fs::path target = *folder_ / "longer";
    write_file(target, *resource_ + "tail");
    // The offset lies 4 bytes past the end, so nginx answers 416 and the client reports
    // bad_response.
    download(target, resource_->size() + 4);
    ASSERT_EQ(1, completions_);
    EXPECT_EQ(quelno::network_core::make_error_code(quelno::network_core::http_error::bad_response), error_);
    EXPECT_EQ(416, status_);
}

}  // namespace
