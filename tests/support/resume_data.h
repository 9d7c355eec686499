#pragma once
// Resume data as libtorrent 2.0 writes its core: a dictionary with the info-hash
// and one byte per piece, bit 0 set for a piece on disk. An optional padding key
// makes the encoded data exactly `size` bytes long, for tests of the size limit.
// Given the package's path, it carries the stamp the updater adds to what it
// writes: the file's size and modification time (in nanoseconds) as it lies now.

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include <libtorrent/torrent_info.hpp>

namespace test_support {

inline std::string resume_data_for(const libtorrent::torrent_info& info, char piece_byte, std::size_t size = 0,
                                   const std::string& stamped_for = "") {
    const libtorrent::sha1_hash hash = info.info_hashes().v1;
    std::string stamp;
    struct stat status {};
    if (!stamped_for.empty() && ::lstat(stamped_for.c_str(), &status) == 0)
        stamp = "29:brennamor-package-modified-nsi" +
                std::to_string(static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec) +
                "e22:brennamor-package-sizei" + std::to_string(static_cast<long long>(status.st_size)) + "e";
    const std::string head = "d" + stamp + "9:info-hash20:" + std::string(hash.data(), hash.size());
    const std::string pieces =
        "6:pieces" + std::to_string(info.num_pieces()) + ":" + std::string(static_cast<std::size_t>(info.num_pieces()), piece_byte);
    std::string padding;
    const std::size_t bare = head.size() + pieces.size() + 1;
    if (size > bare) {
        // "3:pad" then "N:" and N bytes: find N with the whole at the asked size.
        const std::size_t left = size - bare - 5;
        for (std::size_t digits = 1; digits < 12 && digits + 1 < left; ++digits) {
            const std::size_t n = left - digits - 1;
            if (std::to_string(n).size() == digits) {
                padding = "3:pad" + std::to_string(n) + ":" + std::string(n, 'x');
                break;
            }
        }
    }
    return head + padding + pieces + "e";
}

}  // namespace test_support
