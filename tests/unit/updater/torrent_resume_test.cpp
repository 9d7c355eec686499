// The completion check of a torrent download: the saved pair decides, and the
// package beside it must have the torrent's length.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <libtorrent/torrent_info.hpp>

#include "tests/support/resume_data.h"
#include "tests/unit/updater/updater_fixture.h"
#include "tools/package_tool/torrent_maker.h"

namespace {

struct completion_check : testing::Test {
    test_support::game_layout layout;
    std::string folder = layout.root.make_folder("game/downloads/torrent");
    std::string package = layout.root.make_file("game/downloads/torrent/x.bpk", std::string(70000, 'z'));
    std::unique_ptr<brennamor_updater::updater> updater;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(brennamor::package_tool::make_torrent(package, {"http://127.0.0.1:1/announce"}, {}, error));
        std::vector<std::string> arguments = layout.update_arguments();
        arguments.push_back("disable_pipe");
        updater = test_support::make_updater(arguments);
    }
    void write_resume(char piece_byte, std::size_t size = 0) {
        libtorrent::error_code ec;
        const libtorrent::torrent_info info(package + ".torrent", ec);
        ASSERT_FALSE(ec);
        std::ofstream(package + ".torrent.fastresume", std::ios::binary)
            << test_support::resume_data_for(info, piece_byte, size, package);
    }
    bool complete() { return updater->torrent().torrent_download_complete("x.bpk"); }
};

TEST_F(completion_check, a_finished_pair_names_the_package_without_a_peer) {
    write_resume('\x01', 1048576);
    EXPECT_TRUE(complete());
    EXPECT_EQ(updater->download().downloaded_path, package);
}

// Resume data that says every piece is there, but was not written by us for
// this file (anyone's, or ours before the file was replaced): not finished.
TEST_F(completion_check, a_pair_without_the_packages_stamp_is_not_finished) {
    libtorrent::error_code ec;
    const libtorrent::torrent_info info(package + ".torrent", ec);
    ASSERT_FALSE(ec);
    std::ofstream(package + ".torrent.fastresume", std::ios::binary) << test_support::resume_data_for(info, '\x01');
    EXPECT_FALSE(complete());
    write_resume('\x01');
    const std::string moved_in = layout.root.make_file("other.bpk", std::string(70000, 'y'));
    std::filesystem::rename(moved_in, package);
    EXPECT_FALSE(complete());
    EXPECT_EQ(updater->download().downloaded_path, "");
}

TEST_F(completion_check, anything_less_than_every_piece_and_the_whole_package_is_not_finished) {
    write_resume('\x00');
    EXPECT_FALSE(complete());
    write_resume('\x01', 1048577);  // over the limit
    EXPECT_FALSE(complete());
    std::ofstream(package + ".torrent.fastresume", std::ios::binary | std::ios::trunc).close();  // empty
    EXPECT_FALSE(complete());
    write_resume('\x01');
    std::filesystem::resize_file(package, 69999);
    EXPECT_FALSE(complete());
    EXPECT_EQ(updater->download().downloaded_path, "");  // none of the refusals named the package
    std::filesystem::resize_file(package, 70000);
    // The file changed after its resume data was written: libtorrent must check it.
    EXPECT_FALSE(complete());
    write_resume('\x01');
    EXPECT_TRUE(complete());
    // A .torrent that names another file is not this package's.
    std::filesystem::rename(package + ".torrent", folder + "/y.bpk.torrent");
    std::filesystem::rename(package + ".torrent.fastresume", folder + "/y.bpk.torrent.fastresume");
    std::filesystem::copy_file(package, folder + "/y.bpk");
    EXPECT_FALSE(updater->torrent().torrent_download_complete("y.bpk"));
    EXPECT_FALSE(complete());  // and x.bpk has no pair any more
}

}  // namespace
