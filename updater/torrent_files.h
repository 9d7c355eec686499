#pragma once
// What the updater reads from .torrent files and libtorrent resume files, kept
// apart from the updater object: both come from disk or the network and are
// checked here before libtorrent acts on them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

namespace brennamor_updater {

// Saved .torrent and resume files are read whole, and never more than this.
inline constexpr std::uint64_t max_torrent_file_size = 1048576;

enum class bounded_read { ok, cannot_open, too_small, too_big, cannot_read };

// Reads a whole file of min_size to max_size bytes. size gets the file's size
// whenever it could be learnt, also when it is out of bounds.
bounded_read read_bounded_file(const std::string& path, std::uint64_t min_size, std::uint64_t max_size,
                               std::vector<char>& out, std::uint64_t& size);

// A torrent from bytes; nothing (and the reason in error) when they do not parse.
std::shared_ptr<libtorrent::torrent_info> parse_torrent(const std::vector<char>& bytes,
                                                              libtorrent::error_code& error);

struct torrent_check {
    enum verdict { ok, file_count, naming } result = ok;
    int file_count_seen = 0;
    std::string valid_name;  // the single file's path and ".torrent"
};

// A download torrent holds exactly one file, and the .torrent is named after it
// (ASCII case ignored). A file path that names a folder or leaves the torrent
// folder ("..", a separator) can match no .torrent name and is refused by the name.
torrent_check check_torrent(const libtorrent::torrent_info& info, std::string_view torrent_name);

// Sum of the sizes of the torrent's files that are not padding.
std::uint64_t torrent_payload_size(const libtorrent::torrent_info& info);

enum class completion { finished, unfinished, not_a_dictionary, decode_error };

// Whether resume data says that every piece of info is on disk: no "unfinished"
// list, the info-hash of info, and a "pieces" field with one byte per piece of
// info, bit 0 set in each. error gets the decoder's reason on decode_error.
completion resume_data_completion(const std::vector<char>& resume, const libtorrent::torrent_info& info,
                                  libtorrent::error_code& error);

// The parameters to add info with: its resume data when it belongs to info (else
// none, and libtorrent checks the data on disk), but always info itself, save_path
// and the file names of info, whatever the resume data says.
// libtorrent reads and writes the package by its path: a link in its place,
// or as the torrent folder, would carry the download onto a file elsewhere or
// send one to peers. Why the place cannot be used, or "" when it can: the
// folder must be a folder, and the package a regular file or not there yet.
std::string package_place_refusal(const std::string& folder, const std::string& package_path);

// The package as it was when the updater wrote a resume file for it, kept in
// that file. Which pieces are there is believed only of a resume file of ours
// (resume_file_is_ours) written for the package as it lies (its stamp): one
// anyone else could write, one of another run, or one whose file changed or
// was put in its place since, is checked piece by piece by libtorrent.
struct package_stamp {
    std::uint64_t size = 0;
    std::int64_t modified_nanoseconds = 0;
    bool operator==(const package_stamp&) const = default;
};

// The stamp of the regular file at path (a link is not followed), if any.
std::optional<package_stamp> stamp_of_package(const std::string& path);

// Resume data as libtorrent writes it, with the package's stamp added.
std::vector<char> stamped_resume_data(const libtorrent::add_torrent_params& params, const package_stamp& stamp);

// How resume data's stamp matches the package now. A download goes on writing
// after each save, so a killed one finds its file as large but newer: its
// pieces are still there. A finished file that changed at all is not the one
// the resume data speaks of.
enum class stamp_match { none, same_size, exact };
stamp_match resume_stamp_match(const std::vector<char>& resume, const package_stamp& stamp);

// A regular file (not a link) that only our user or root can change, in a
// folder where no one else can replace it.
bool resume_file_is_ours(const std::string& path);

// Whether the pieces that resume (read from resume_path) names may be believed
// of the package at package_path: the file is ours and its stamp matches at
// least as needed.
bool pieces_believable(const std::string& resume_path, const std::vector<char>& resume,
                       const std::string& package_path, stamp_match needed);

// With trust_pieces false the pieces named in the resume data are ignored,
// and libtorrent checks what is on disk.
libtorrent::add_torrent_params torrent_params(const std::shared_ptr<libtorrent::torrent_info>& info,
                                              const std::vector<char>* resume, const std::string& save_path,
                                              bool trust_pieces);

}  // namespace brennamor_updater
