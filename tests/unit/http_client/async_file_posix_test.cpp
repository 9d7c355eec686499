// The download's file target on POSIX systems: error values and a full disk.

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>

#include "quelno/platform/async_file.h"
#include "quelno/platform/errors.h"
#include "tests/support/temp_folder.h"
#include "tests/unit/http_client/write_record.h"

namespace brennamor_test {
namespace {

using quelno::platform::async_file;
using test_support::temp_folder;
using test_support::write_file;

TEST(async_file, opening_keeps_contents_and_missing_folders_fail) {
    boost::asio::io_context io;
    temp_folder folder;
    write_file(folder / "kept", "abc");
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open(folder / "kept", error));
    EXPECT_EQ(3u, file.size(error));
    EXPECT_FALSE(file.open(folder / "no/such/folder", error));
    EXPECT_EQ(ENOENT, error.value());
    EXPECT_FALSE(file.is_open());
}

TEST(async_file, full_disk_reports_enospc) {
    boost::asio::io_context io;
    async_file file(io);
    boost::system::error_code error;
    ASSERT_TRUE(file.open("/dev/full", error)) << error.message();
    write_record record;
    file.async_write_at(0, "abc", 3, recorder(record));
    io.run();
    ASSERT_EQ(1, record.calls);
    EXPECT_EQ(ENOSPC, record.error.value());
    EXPECT_TRUE(quelno::platform::is_disk_full(record.error));
    EXPECT_TRUE(quelno::platform::is_disk_full(boost::system::error_code(112, boost::system::system_category())));
    EXPECT_FALSE(quelno::platform::is_disk_full(boost::system::error_code(EIO, boost::system::system_category())));
}

}  // namespace
}  // namespace brennamor_test
