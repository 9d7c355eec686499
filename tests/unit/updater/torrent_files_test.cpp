// .torrent and resume files as the updater reads them: hostile names, the size
// limits, the completion decision and what resume data may not change.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/read_resume_data.hpp>

#include "tests/support/resume_data.h"
#include "tests/support/temp_folder.h"
#include "updater/torrent_files.h"

namespace {

using namespace brennamor_updater;

std::vector<char> bytes_of(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// A v1 torrent whose info dictionary names `name`; with `second`, a two-file one.
std::vector<char> torrent_bytes(const std::string& name, std::int64_t length, const std::string& second = "") {
    libtorrent::entry info;
    info["name"] = name;
    info["piece length"] = 16384;
    const std::int64_t total = second.empty() ? length : 2 * length;
    info["pieces"] = std::string(static_cast<std::size_t>(20 * ((total + 16383) / 16384)), 'p');
    if (second.empty()) {
        info["length"] = length;
    } else {
        libtorrent::entry::list_type files;
        for (const std::string& file : {std::string("a.bpk"), second}) {
            libtorrent::entry e;
            e["length"] = length;
            e["path"] = libtorrent::entry::list_type{libtorrent::entry(file)};
            files.push_back(e);
        }
        info["files"] = files;
    }
    libtorrent::entry torrent;
    torrent["info"] = info;
    std::vector<char> out;
    libtorrent::bencode(std::back_inserter(out), torrent);
    return out;
}

std::shared_ptr<libtorrent::torrent_info> parsed(const std::vector<char>& bytes) {
    libtorrent::error_code error;
    return parse_torrent(bytes, error);
}

TEST(check_torrent, accepts_one_file_named_like_the_torrent_in_any_ascii_case_and_nothing_else) {
    const auto info = parsed(torrent_bytes("x.bpk", 40000));
    ASSERT_TRUE(info);
    EXPECT_EQ(check_torrent(*info, "x.bpk.torrent").result, torrent_check::ok);
    EXPECT_EQ(check_torrent(*info, "X.BPK.TORRENT").result, torrent_check::ok);
    const torrent_check other = check_torrent(*info, "y.bpk.torrent");
    EXPECT_EQ(other.result, torrent_check::naming);
    EXPECT_EQ(other.valid_name, "x.bpk.torrent");

    const auto two = parsed(torrent_bytes("folder", 40000, "b.bpk"));
    ASSERT_TRUE(two);
    const torrent_check count = check_torrent(*two, "folder.torrent");
    EXPECT_EQ(count.result, torrent_check::file_count);
    EXPECT_EQ(count.file_count_seen, 2);
    EXPECT_EQ(torrent_payload_size(*info), 40000u);
}

TEST(check_torrent, never_accepts_a_file_path_that_leaves_the_torrent_folder) {
    for (const std::string name : {"..", ".", "../evil.bpk", "a/../../evil.bpk", "/etc/evil.bpk", "sub/evil.bpk",
                                   "..\\evil.bpk"}) {
        const auto info = parsed(torrent_bytes(name, 100));
        if (!info)
            continue;  // libtorrent refused it already
        const std::string path = info->files().file_path(libtorrent::file_index_t{0});
        for (const std::string& torrent_name : {name + ".torrent", path + ".torrent", std::string("evil.bpk.torrent")}) {
            if (check_torrent(*info, torrent_name).result != torrent_check::ok)
                continue;
            // Whatever is accepted is a plain name inside the folder.
            EXPECT_EQ(path.find('/'), std::string::npos) << name;
            EXPECT_EQ(path.find('\\'), std::string::npos) << name;
            EXPECT_NE(path, "..");
            EXPECT_NE(path, ".");
        }
    }
}

TEST(read_bounded_file, takes_exactly_the_limit_and_refuses_one_byte_more_with_its_size) {
    test_support::temp_folder root;
    std::vector<char> out;
    std::uint64_t size = 0;
    const std::string limit = root.make_file("limit", std::string(max_torrent_file_size, 'a'));
    EXPECT_EQ(read_bounded_file(limit, 1, max_torrent_file_size, out, size), bounded_read::ok);
    EXPECT_EQ(out.size(), max_torrent_file_size);
    const std::string over = root.make_file("over", std::string(max_torrent_file_size + 1, 'a'));
    EXPECT_EQ(read_bounded_file(over, 1, max_torrent_file_size, out, size), bounded_read::too_big);
    EXPECT_EQ(size, max_torrent_file_size + 1);
    EXPECT_EQ(read_bounded_file(root.make_file("empty"), 1, max_torrent_file_size, out, size), bounded_read::too_small);
    EXPECT_EQ(read_bounded_file(root / "missing", 1, max_torrent_file_size, out, size), bounded_read::cannot_open);
    EXPECT_EQ(read_bounded_file(root.path(), 0, max_torrent_file_size, out, size), bounded_read::cannot_read);
}

TEST(resume_data_completion, is_finished_only_with_every_piece_of_this_torrent) {
    const auto info = parsed(torrent_bytes("x.bpk", 5 * 16384 + 3));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->num_pieces(), 6);
    libtorrent::error_code error;
    const auto verdict = [&](const std::string& text) { return resume_data_completion(bytes_of(text), *info, error); };

    EXPECT_EQ(verdict(test_support::resume_data_for(*info, '\x01')), completion::finished);
    EXPECT_EQ(verdict(test_support::resume_data_for(*info, '\x03', 4096)), completion::finished);
    EXPECT_EQ(verdict(test_support::resume_data_for(*info, '\x00')), completion::unfinished);
    std::string one_missing = test_support::resume_data_for(*info, '\x01');
    one_missing[one_missing.size() - 2] = '\x02';
    EXPECT_EQ(verdict(one_missing), completion::unfinished);
    // The 0.16 layout's list of unfinished pieces still says unfinished.
    std::string listed = test_support::resume_data_for(*info, '\x01');
    listed.insert(listed.size() - 1, "10:unfinishedle");
    EXPECT_EQ(verdict(listed), completion::unfinished);
    // Pieces of a different count, or another torrent's hash, say nothing about this one.
    const auto other = parsed(torrent_bytes("x.bpk", 2 * 16384));
    EXPECT_EQ(verdict(test_support::resume_data_for(*other, '\x01')), completion::unfinished);
    EXPECT_EQ(verdict("d6:pieces6:\x01\x01\x01\x01\x01\x01" "e"), completion::unfinished);

    EXPECT_EQ(verdict(""), completion::not_a_dictionary);
    EXPECT_FALSE(error);
    EXPECT_EQ(verdict("li1ee"), completion::not_a_dictionary);
    EXPECT_EQ(verdict("d9:info-hash"), completion::decode_error);
    EXPECT_TRUE(error);
    std::string deep(2000, 'l');
    deep += std::string(2000, 'e');
    EXPECT_EQ(verdict(deep), completion::decode_error);
}

TEST(torrent_params, keep_the_save_path_and_file_names_whatever_the_resume_data_says) {
    const auto info = parsed(torrent_bytes("x.bpk", 3 * 16384));
    ASSERT_TRUE(info);
    const libtorrent::sha1_hash hash = info->info_hashes().v1;
    const std::string hostile = "d11:file-format22:libtorrent resume file12:file-versioni1e9:info-hash20:" +
                                std::string(hash.data(), hash.size()) +
                                "12:mapped_filesl12:../../etc/rce6:pieces3:\x01\x01\x01" "9:save_path4:/etce";
    const std::vector<char> resume = bytes_of(hostile);
    const libtorrent::add_torrent_params params = torrent_params(info, &resume, "/downloads/torrent", true);
    EXPECT_EQ(params.save_path, "/downloads/torrent");
    EXPECT_TRUE(params.renamed_files.empty());
    EXPECT_EQ(params.ti, info);
    EXPECT_EQ(params.have_pieces.size(), 3);  // the resume data itself is used
    // Unless it was not written for the package as it lies: then nothing of its pieces.
    EXPECT_TRUE(torrent_params(info, &resume, "/downloads/torrent", false).have_pieces.empty());

    // Resume data of another torrent is dropped: the data on disk is checked instead.
    const auto other = parsed(torrent_bytes("x.bpk", 2 * 16384));
    const std::vector<char> foreign = bytes_of(test_support::resume_data_for(*other, '\x01'));
    const libtorrent::add_torrent_params dropped = torrent_params(info, &foreign, "/downloads/torrent", true);
    EXPECT_TRUE(dropped.have_pieces.empty());
    EXPECT_EQ(dropped.save_path, "/downloads/torrent");
    EXPECT_EQ(dropped.ti, info);
}

// What libtorrent hands over to be saved for a torrent.
libtorrent::add_torrent_params saved_params_of(const std::shared_ptr<libtorrent::torrent_info>& info) {
    libtorrent::add_torrent_params params;
    params.ti = info;
    params.info_hashes = info->info_hashes();
    return params;
}

// Resume data we write carries the package's size and modification time; it
// vouches for its pieces only while the file it was written for lies there
// unchanged. A file rewritten, grown, or put in its place does not match.
TEST(package_stamp, vouches_only_for_the_file_as_it_was_when_the_resume_data_was_written) {
    test_support::temp_folder root;
    const std::string package = root.make_file("x.bpk", std::string(3 * 16384, 'p'));
    const auto info = parsed(torrent_bytes("x.bpk", 3 * 16384));
    ASSERT_TRUE(info);
    libtorrent::add_torrent_params params = saved_params_of(info);
    params.have_pieces.resize(3, true);
    const std::optional<package_stamp> stamp = stamp_of_package(package);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 3u * 16384);
    const std::vector<char> resume = stamped_resume_data(params, *stamp);
    EXPECT_EQ(resume_stamp_match(resume, *stamp), stamp_match::exact);
    // Still resume data libtorrent reads, with its pieces.
    libtorrent::error_code error;
    const libtorrent::add_torrent_params read = libtorrent::read_resume_data(
        libtorrent::span<const char>(resume.data(), static_cast<std::ptrdiff_t>(resume.size())), error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(read.have_pieces.count(), 3);

    // Another modification time (a rewrite in the same second, say), another size, no stamp.
    package_stamp touched = *stamp;
    touched.modified_nanoseconds += 1;
    EXPECT_EQ(resume_stamp_match(resume, touched), stamp_match::same_size);
    package_stamp grown = *stamp;
    grown.size += 1;
    EXPECT_EQ(resume_stamp_match(resume, grown), stamp_match::none);
    EXPECT_EQ(resume_stamp_match(bytes_of(test_support::resume_data_for(*info, '\x01')), *stamp), stamp_match::none);
    EXPECT_EQ(resume_stamp_match(bytes_of("d22:brennamor-package-sizei-1ee"), package_stamp{}), stamp_match::none);
    EXPECT_EQ(resume_stamp_match({}, *stamp), stamp_match::none);

    // A link in the package's place has no stamp, a file written anew has another.
    const std::string link = root.path() + "/link.bpk";
    std::filesystem::create_symlink(package, link);
    EXPECT_FALSE(stamp_of_package(link));
    EXPECT_FALSE(stamp_of_package(root.path() + "/none.bpk"));
    const std::string other = root.make_file("y.bpk", std::string(3 * 16384, 'p'));
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    times[1].tv_sec = 1000000000;
    times[1].tv_nsec = 5;
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    const std::optional<package_stamp> other_stamp = stamp_of_package(other);
    ASSERT_TRUE(other_stamp);
    EXPECT_EQ(other_stamp->modified_nanoseconds, 1000000000LL * 1000000000LL + 5);
    EXPECT_NE(resume_stamp_match(resume, *other_stamp), stamp_match::exact);
}

// Anyone who may write the resume file, or replace it in its folder, could
// stamp it for any file: its pieces are believed only of a file of ours in a
// folder of ours.
TEST(package_stamp, is_believed_only_in_a_resume_file_no_one_else_can_change) {
    test_support::temp_folder root;
    const std::string folder = root.make_folder("torrent");
    const std::string package = root.make_file("torrent/x.bpk", std::string(3 * 16384, 'p'));
    const auto info = parsed(torrent_bytes("x.bpk", 3 * 16384));
    ASSERT_TRUE(info);
    const std::vector<char> resume = stamped_resume_data(saved_params_of(info), *stamp_of_package(package));
    const std::string resume_path = root.make_file("torrent/x.bpk.torrent.fastresume", std::string(resume.begin(), resume.end()));
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(resume_path.c_str(), 0644), 0);
    EXPECT_TRUE(pieces_believable(resume_path, resume, package, stamp_match::exact));
    ASSERT_EQ(::chmod(resume_path.c_str(), 0666), 0);
    EXPECT_FALSE(pieces_believable(resume_path, resume, package, stamp_match::same_size));
    ASSERT_EQ(::chmod(resume_path.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_FALSE(pieces_believable(resume_path, resume, package, stamp_match::same_size));
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // Written by us, but the file grew since: only a check can tell.
    std::ofstream(package, std::ios::app) << "more";
    EXPECT_FALSE(pieces_believable(resume_path, resume, package, stamp_match::same_size));
}

}  // namespace
