// Any bytes as a .torrent and as resume data: parsed without a crash, a torrent
// accepted only with one plainly named file, and resume data never moving where
// files go or what they are called.

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include "updater/torrent_files.h"

namespace {

// The torrent the corpus's resume files belong to: one 40000-byte file "x.bpk".
std::shared_ptr<libtorrent::torrent_info> fixed_torrent() {
    libtorrent::entry info;
    info["length"] = 40000;
    info["name"] = "x.bpk";
    info["piece length"] = 16384;
    info["pieces"] = std::string(60, 'p');
    libtorrent::entry torrent;
    torrent["info"] = info;
    std::vector<char> bytes;
    libtorrent::bencode(std::back_inserter(bytes), torrent);
    libtorrent::error_code error;
    return brennamor_updater::parse_torrent(bytes, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brennamor_updater;
    static const std::shared_ptr<libtorrent::torrent_info> fixed = fixed_torrent();
    if (!fixed)
        std::abort();
    const std::vector<char> input(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);

    libtorrent::error_code error;
    if (const auto info = parse_torrent(input, error)) {
        const std::string path = info->num_files() > 0 ? info->files().file_path(libtorrent::file_index_t{0}) : "";
        const torrent_check check = check_torrent(*info, path + ".torrent");
        if (check.result == torrent_check::ok &&
            (info->num_files() != 1 || path.find('/') != std::string::npos || path == ".." || path == "."))
            std::abort();
        torrent_payload_size(*info);
    }

    const completion verdict = resume_data_completion(input, *fixed, error);
    if (verdict == completion::decode_error && !error)
        std::abort();
    const libtorrent::add_torrent_params params = torrent_params(fixed, &input, "/save/torrent", true);
    resume_stamp_match(input, package_stamp{static_cast<std::uint64_t>(input.size()), 0});
    if (params.save_path != "/save/torrent" || !params.renamed_files.empty() || params.ti != fixed)
        std::abort();
    return 0;
}
