#pragma once
// Resume data as libtorrent 2.0 writes its core: a dictionary with the info-hash
// and one byte per piece, bit 0 set for a piece on disk. An optional padding key
// makes the encoded data exactly `size` bytes long, for tests of the size limit.

#include <cstddef>
#include <string>

#include <libtorrent/torrent_info.hpp>

namespace test_support {

inline std::string resume_data_for(const libtorrent::torrent_info& info, char piece_byte, std::size_t size = 0) {
    const libtorrent::sha1_hash hash = info.info_hashes().v1;
    const std::string head = "d9:info-hash20:" + std::string(hash.data(), hash.size());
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
