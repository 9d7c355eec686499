/*
 * Writes PACKAGE.torrent for one package file. It adds the file alone to a v1-only torrent, gives
 * each tracker its own tier, adds the web seeds, hashes the pieces from disk and bencodes the
 * result next to the package.
 */
#include "torrent_maker.h"
#include "quelno/utf8_path.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

namespace brennamor::package_tool {

bool make_torrent(const std::string& package, const std::vector<std::string>& trackers,
                  const std::vector<std::string>& web_seeds, std::string& error) {
    std::error_code fs_error;
    // Made absolute so that parent_path is never empty: "game.pkg" hashes from the current folder.
    const std::filesystem::path path = std::filesystem::absolute(quelno::utf8_path(package), fs_error);
    if (fs_error || !std::filesystem::is_regular_file(path, fs_error)) {
        error = package + " is not a file";
        return false;
    }
    libtorrent::file_storage files;
    // One file at the torrent's top: the updater accepts nothing else.
    const auto size = std::filesystem::file_size(path, fs_error);
    libtorrent::error_code add_error;
    // add_file runs only with a known size; both failures share one message.
    if (!fs_error)
        files.add_file(add_error, quelno::utf8_string(path.filename()), static_cast<std::int64_t>(size));
    if (fs_error || add_error) {
        error = "cannot read the size of " + package;
        return false;
    }
    // A piece size of 0 lets libtorrent choose it from the total size.
    libtorrent::create_torrent torrent(files, 0, libtorrent::create_torrent::v1_only);
    // Successive tiers 0, 1, 2 make later trackers fallbacks for earlier ones.
    int tier = 0;
    for (const std::string& tracker : trackers)
        torrent.add_tracker(tracker, tier++);
    for (const std::string& seed : web_seeds)
        torrent.add_url_seed(seed);
    torrent.set_creator("bpk");
    libtorrent::error_code hash_error;
    // libtorrent reads the file by joining its name to this folder.
    libtorrent::set_piece_hashes(torrent, quelno::utf8_string(path.parent_path()), hash_error);
    if (hash_error) {
        error = "cannot hash " + package + ": " + hash_error.message();
        return false;
    }
    std::vector<char> bytes;
    libtorrent::bencode(std::back_inserter(bytes), torrent.generate());
    const std::string output = package + ".torrent";
    std::ofstream out(quelno::utf8_path(output), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so an open or flush failure is reported too.
    if (!out) {
        error = "cannot write " + output;
        return false;
    }
    return true;
}

}  // namespace brennamor::package_tool
