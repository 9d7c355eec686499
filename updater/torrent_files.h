#pragma once
// What the updater reads from .torrent files and libtorrent resume files, kept
// apart from the updater object: both come from disk or the network and are
// checked here before libtorrent acts on them.

#include <cstdint>
#include <memory>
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

libtorrent::add_torrent_params torrent_params(const std::shared_ptr<libtorrent::torrent_info>& info,
                                              const std::vector<char>* resume, const std::string& save_path);

}  // namespace brennamor_updater
