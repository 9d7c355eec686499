// Reading .torrent and resume files: bounded, decoded with limits, and checked
// against the torrent they claim to belong to.

#include "updater/torrent_files.h"

#include <iterator>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/trusted_files.h"
#include "updater/ascii.h"

namespace brennamor_updater {

namespace {

// The decoder's limits for resume data: deep or long input is refused, not followed.
constexpr int resume_depth_limit = 1000;
// Both limits are passed to every bdecode call in this file, in resume_data_completion and
// resume_stamp_match alike, so a resume file is refused with the same depth and token bounds
// whichever question is asked of it.
constexpr int resume_token_limit = 1000000;

}  // namespace

// Nothing is read unless the size reported for the open file lies in [min_size, max_size], so with
// min 1 and max 1048576 an empty file returns too_small with size 0 and a 2 MB file returns
// too_big with size 2097152, and out is left untouched in both cases.
bounded_read read_bounded_file(const std::string& path, std::uint64_t min_size, std::uint64_t max_size,
                               std::vector<char>& out, std::uint64_t& size) {
    const quelno::platform::file_handle file = quelno::platform::open_for_reading(path);
    if (!file.is_open())
        return bounded_read::cannot_open;
    quelno::platform::file_status info;
    // The status is taken from the open handle, not from the path, so the size and kind checked
    // belong to the very file that is read below; a folder or other non-regular file gives
    // cannot_read.
    if (!quelno::platform::status_of(file.get(), info) || info.kind != quelno::platform::file_kind::file)
        return bounded_read::cannot_read;
    size = info.size;
    if (size < min_size)
        return bounded_read::too_small;
    if (size > max_size)
        return bounded_read::too_big;
    // out is sized to the size learnt above and read_up_to reads at most that many bytes, so a
    // file that grew after the status call is read only up to its earlier size.
    out.resize(static_cast<std::size_t>(size));
    const std::ptrdiff_t done = quelno::platform::read_up_to(file.get(), out.data(), out.size());
    if (done < 0)
        return bounded_read::cannot_read;
    // A file that shrank while it was read holds what was read.
    out.resize(static_cast<std::size_t>(done));
    // The minimum is checked again after the read: a file of min_size 1 truncated to nothing
    // between the status call and the read ends as too_small.
    return out.size() >= min_size ? bounded_read::ok : bounded_read::too_small;
}

std::shared_ptr<libtorrent::torrent_info> parse_torrent(const std::vector<char>& bytes,
                                                        libtorrent::error_code& error) {
    error.clear();
    // The error is cleared first, so a caller sees an empty error on success; a torrent_info that
    // constructs without error but reports itself not valid also yields nullptr.
    auto info = std::make_shared<libtorrent::torrent_info>(
        libtorrent::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), error,
        libtorrent::from_span);
    if (error || !info->is_valid())
        return nullptr;
    return info;
}

torrent_check check_torrent(const libtorrent::torrent_info& info, std::string_view torrent_name) {
    torrent_check check;
    // file_count_seen is recorded before any other check so a caller can report it; on file_count,
    // valid_name stays empty.
    check.file_count_seen = info.num_files();
    if (check.file_count_seen != 1) {
        check.result = torrent_check::file_count;
        return check;
    }
    const std::string path = info.files().file_path(libtorrent::file_index_t{0});
    // valid_name is set before the safety test so it is there for messages even on naming: a file
    // path "update.pak" gives "update.pak.torrent", and a torrent_name of "UPDATE.PAK.TORRENT"
    // matches it.
    check.valid_name = path + ".torrent";
    // The explicit test is needed because the name comparison alone would accept some unusable
    // paths: a file path ".." gives valid_name "...torrent", which a .torrent of that name would
    // match.
    const bool safe = !path.empty() && path != "." && path != ".." && path.find('/') == std::string::npos &&
                      path.find('\\') == std::string::npos;
    if (!safe || !equal_ignoring_case(torrent_name, check.valid_name))
        check.result = torrent_check::naming;
    return check;
}

std::uint64_t torrent_payload_size(const libtorrent::torrent_info& info) {
    const libtorrent::file_storage& files = info.files();
    std::uint64_t total = 0;
    // Pad files are left out, so files of 1000 and 24 bytes where the second is padding sum to
    // 1000; torrent_download_complete compares this sum with the package's length.
    for (const libtorrent::file_index_t i : files.file_range())
        if (!files.pad_file_at(i))
            total += static_cast<std::uint64_t>(files.file_size(i));
    return total;
}

completion resume_data_completion(const std::vector<char>& resume, const libtorrent::torrent_info& info,
                                  libtorrent::error_code& error) {
    error.clear();
    // An empty file holds nothing at all: no error, and no dictionary either.
    if (resume.empty())
        return completion::not_a_dictionary;
    int error_position = 0;
    const libtorrent::bdecode_node root =
        libtorrent::bdecode(libtorrent::span<const char>(resume.data(), static_cast<std::ptrdiff_t>(resume.size())),
                            error, &error_position, resume_depth_limit, resume_token_limit);
    if (error)
        return completion::decode_error;
    if (root.type() != libtorrent::bdecode_node::dict_t)
        return completion::not_a_dictionary;
    // Any "unfinished" list, even an empty one, counts as partial pieces.
    if (root.dict_find_list("unfinished"))
        return completion::unfinished;
    // Resume data of another torrent says nothing about this one.
    const libtorrent::string_view hash = root.dict_find_string_value("info-hash");
    const libtorrent::sha1_hash own = info.info_hashes().get_best();
    // The length is checked before a sha1_hash is built from the string, so a missing or short
    // "info-hash" field gives unfinished rather than a hash built from too few bytes.
    if (hash.size() != static_cast<std::size_t>(libtorrent::sha1_hash::size()) || libtorrent::sha1_hash(hash) != own)
        return completion::unfinished;
    const libtorrent::string_view pieces = root.dict_find_string_value("pieces");
    // One byte per piece, bit 0 meaning the piece is there: for three pieces, bytes 1, 1, 0 give
    // unfinished at the third, and a "pieces" string longer or shorter than the piece count gives
    // unfinished at once.
    if (pieces.size() != static_cast<std::size_t>(info.num_pieces()))
        return completion::unfinished;
    for (const char piece : pieces)
        if ((static_cast<unsigned char>(piece) & 1) == 0)
            return completion::unfinished;
    return completion::finished;
}

// The false argument to status_of leaves links unfollowed, as the messages say; a package whose
// status cannot be had, such as one not yet there, passes, while the folder must exist as a
// directory.
std::string package_place_refusal(const std::string& folder, const std::string& package_path) {
    quelno::platform::file_status status;
    if (!quelno::platform::status_of(folder, status, false) || status.kind != quelno::platform::file_kind::directory)
        return folder + " is not a folder (a symbolic link is not followed)";
    if (quelno::platform::status_of(package_path, status, false) && status.kind != quelno::platform::file_kind::file)
        return package_path + " is not a regular file (a symbolic link is not followed)";
    return {};
}

namespace {

// These keys are written into the resume dictionary by stamped_resume_data and read back by
// resume_stamp_match.
constexpr const char* stamp_size_key = "brennamor-package-size";
constexpr const char* stamp_time_key = "brennamor-package-modified-ns";

}  // namespace

std::optional<package_stamp> stamp_of_package(const std::string& path) {
    quelno::platform::file_status status;
    if (!quelno::platform::status_of(path, status, false) || status.kind != quelno::platform::file_kind::file)
        return std::nullopt;
    // Seconds and nanoseconds are joined into one count: 5 s and 250 ns give 5000000250.
    return package_stamp{status.size, status.modified_seconds * 1000000000 + status.modified_nanoseconds};
}

std::vector<char> stamped_resume_data(const libtorrent::add_torrent_params& params, const package_stamp& stamp) {
    // The stamp goes into the top-level dictionary that libtorrent produced, and the whole entry
    // is then bencoded into the returned bytes.
    libtorrent::entry resume = libtorrent::write_resume_data(params);
    resume[stamp_size_key] = static_cast<std::int64_t>(stamp.size);
    resume[stamp_time_key] = stamp.modified_nanoseconds;
    std::vector<char> bytes;
    libtorrent::bencode(std::back_inserter(bytes), resume);
    return bytes;
}

stamp_match resume_stamp_match(const std::vector<char>& resume, const package_stamp& stamp) {
    if (resume.empty())
        return stamp_match::none;
    libtorrent::error_code error;
    int error_position = 0;
    const libtorrent::bdecode_node root =
        libtorrent::bdecode(libtorrent::span<const char>(resume.data(), static_cast<std::ptrdiff_t>(resume.size())),
                            error, &error_position, resume_depth_limit, resume_token_limit);
    if (error || root.type() != libtorrent::bdecode_node::dict_t)
        return stamp_match::none;
    const libtorrent::bdecode_node size = root.dict_find_int(stamp_size_key);
    const libtorrent::bdecode_node time = root.dict_find_int(stamp_time_key);
    // A negative size is refused before the cast to unsigned, so a stored -1 cannot turn into a
    // huge value that might equal stamp.size.
    if (!size || !time || size.int_value() < 0 || static_cast<std::uint64_t>(size.int_value()) != stamp.size)
        return stamp_match::none;
    // The enumerators run none < same_size < exact, which pieces_believable relies on when it
    // compares the result with >=.
    return time.int_value() == stamp.modified_nanoseconds ? stamp_match::exact : stamp_match::same_size;
}

bool resume_file_is_ours(const std::string& path) {
    quelno::platform::trust_verdict verdict;
    boost::system::error_code error;
    // Only whether the file opens matters here: the verdict and the error are discarded.
    return quelno::platform::open_trusted_file(path, verdict, error).is_open();
}

bool pieces_believable(const std::string& resume_path, const std::vector<char>& resume,
                       const std::string& package_path, stamp_match needed) {
    const std::optional<package_stamp> stamp = stamp_of_package(package_path);
    // The checks short-circuit in order, stamp, then match, then ownership; with needed same_size,
    // an exact match passes too.
    return stamp && resume_stamp_match(resume, *stamp) >= needed && resume_file_is_ours(resume_path);
}

libtorrent::add_torrent_params torrent_params(const std::shared_ptr<libtorrent::torrent_info>& info,
                                              const std::vector<char>* resume, const std::string& save_path,
                                              bool trust_pieces) {
    libtorrent::add_torrent_params params;
    // With no resume data, or an empty one, params carry no pieces at all and libtorrent checks
    // what is on disk.
    if (resume != nullptr && !resume->empty()) {
        libtorrent::error_code error;
        libtorrent::add_torrent_params saved = libtorrent::read_resume_data(
            libtorrent::span<const char>(resume->data(), static_cast<std::ptrdiff_t>(resume->size())), error);
        // Resume data of another torrent would describe pieces that are not ours.
        if (!error && saved.info_hashes.get_best() == info->info_hashes().get_best()) {
            // Only which pieces are there is taken from the file, which someone
            // else may have written: where files go and what they are called,
            // priorities, rate limits, web seeds, peers and trackers come from
            // the .torrent, the command line and the tracker, never from it.
            if (trust_pieces) {
                params.have_pieces = std::move(saved.have_pieces);
                params.verified_pieces = std::move(saved.verified_pieces);
                params.unfinished_pieces = std::move(saved.unfinished_pieces);
            }
            // The upload and download totals are taken even when trust_pieces is false, because
            // they are statistics and say nothing about what is on disk.
            params.total_uploaded = saved.total_uploaded;
            params.total_downloaded = saved.total_downloaded;
        }
    }
    // ti and save_path are set last and unconditionally, so nothing read from the resume data
    // decides which torrent is added or where its files go.
    params.ti = info;
    params.save_path = save_path;
    return params;
}

}  // namespace brennamor_updater
