/*
 * Makes and applies apatch files, each a fixed header with both files' sizes and package CRCs
 * followed by one zstd frame of the new file compressed against the old file as a referenced
 * prefix. make_apatch maps both inputs, picks a zstd window wide enough to reach from the end of
 * the new file back over the whole old one, writes the header, then streams the frame out through
 * replacing_output and commits. apply_apatch checks the magic, version and old file against the
 * header, then checks that the frame's declared size matches and that nothing follows it. It then
 * decompresses in one call into a buffer of the whole new size and verifies the new CRC before it
 * opens the output at all. Every failure returns false with a readable reason in error.
 */
#include "package/package_format.h"
#include "apatch_format.h"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "mapped_input.h"
#include "package/crc.h"
#include "replacing_output.h"

namespace brennamor::patch_tools {

namespace {

// The first four bytes of every patch; apply_apatch checks them before reading any other field.
constexpr std::uint8_t magic[4] = {'B', 'A', 'P', 'Z'};

// Deleters for unique_ptr, so each zstd context is freed on every early return below.
struct cctx_deleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct dctx_deleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The window must reach back over the whole old file from the end of the new one.
// (zstd's own names for these limits are in its static-linking-only part.)
constexpr int window_log_min = 10;
constexpr int window_log_max = 31;
constexpr std::uint64_t largest_reach = std::uint64_t{1} << window_log_max;

// Returns the smallest log from 10 to 31 whose power of two covers reach; for example, a reach of
// 3,000,000 gives 22, since 2^21 = 2,097,152 falls short and 2^22 = 4,194,304 does not, while any
// reach up to 1024 stays at 10.
int window_log_for(std::uint64_t reach) {
    int log = window_log_min;
    while (log < window_log_max && (std::uint64_t{1} << log) < reach)
        ++log;
    return log;
}

// Returns true, and fills error with the step's name and zstd's error text, only when result is a
// zstd error code, so that setup steps chain with || and stop at the first failure.
bool zstd_failed(std::size_t result, const char* what, std::string& error) {
    if (!ZSTD_isError(result))
        return false;
    error = std::string(what) + ": " + ZSTD_getErrorName(result);
    return true;
}

}  // namespace

bool make_apatch(const std::string& old_path, const std::string& new_path, const std::string& patch_path, int level,
                 std::string& error) {
    mapped_input old_file, new_file;
    if (!old_file.open(old_path, error) || !new_file.open(new_path, error))
        return false;
    // The sum of both sizes is how far back a match may have to look, from the last byte of the
    // new file to the first of the old prefix.
    const std::uint64_t reach = old_file.size() + new_file.size();
    // Anything up to exactly 2^31 bytes passes, and window_log_for then returns at most 31.
    if (reach > largest_reach) {
        error = "old and new together exceed apatch's 2 GiB window; use rbspatch";
        return false;
    }
    std::unique_ptr<ZSTD_CCtx, cctx_deleter> context(ZSTD_createCCtx());
    const int window_log = window_log_for(reach);
    // The pledged size is stored in the frame header, which apply_apatch reads back with
    // ZSTD_getFrameContentSize and compares with the header's new length.
    if (!context || zstd_failed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level), "level", error) ||
        zstd_failed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, window_log), "window", error) ||
        zstd_failed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1), "long", error) ||
        zstd_failed(ZSTD_CCtx_setPledgedSrcSize(context.get(), new_file.size()), "size", error) ||
        zstd_failed(ZSTD_CCtx_refPrefix(context.get(), old_file.data(), old_file.size()), "prefix", error))
        return false;

    replacing_output out;
    if (!out.open(patch_path, error))
        return false;
    // Bytes not set below stay zero; both CRCs cover the complete files.
    std::uint8_t header[apatch_header_size] = {};
    std::copy(std::begin(magic), std::end(magic), header);
    package::store_u32(header + 4, apatch_version);
    package::store_u64(header + 8, old_file.size());
    package::store_u64(header + 16, new_file.size());
    package::store_u32(header + 24, package::package_crc(old_file.data(), old_file.size()));
    package::store_u32(header + 28, package::package_crc(new_file.data(), new_file.size()));
    if (!out.write(header, sizeof header, error))
        return false;

    // One buffer of zstd's suggested output size, refilled and written out on each pass.
    std::vector<std::uint8_t> chunk(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{new_file.data(), new_file.size(), 0};
    for (;;) {
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        // With ZSTD_e_end each call consumes input and flushes; it returns 0 only once the frame
        // is finished and otherwise the amount still to flush, so the loop runs until 0.
        const std::size_t left = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
        if (zstd_failed(left, "compression", error) || !out.write(chunk.data(), output.pos, error))
            return false;
        if (left == 0)
            break;
    }
    return out.commit(error);
}

bool apply_apatch(const std::string& patch_path, const std::string& old_path, const std::string& new_path,
                  std::string& error) {
    mapped_input patch, old_file;
    if (!patch.read(patch_path, error) || !old_file.read(old_path, error))
        return false;
    const std::uint8_t* head = patch.data();
    // Shorter than a header, or wrong magic, and it is not a patch at all.
    if (patch.size() < apatch_header_size || !std::equal(std::begin(magic), std::end(magic), head)) {
        error = patch_path + " is not an apatch file";
        return false;
    }
    if (package::load_u32(head + 4) != apatch_version) {
        error = patch_path + ": unsupported apatch version " + std::to_string(package::load_u32(head + 4));
        return false;
    }
    const std::uint64_t new_size = package::load_u64(head + 16);
    // The old file is checked by size first, then by CRC, before any decompression work.
    if (package::load_u64(head + 8) != old_file.size() ||
        package::load_u32(head + 24) != package::package_crc(old_file.data(), old_file.size())) {
        error = old_path + " is not the file this patch was made from";
        return false;
    }
    const std::uint8_t* frame = head + apatch_header_size;
    const std::size_t frame_size = static_cast<std::size_t>(patch.size() - apatch_header_size);
    // The compressed frame size equal to frame_size means one frame ends exactly at the patch's
    // end, with no trailing bytes.
    if (ZSTD_getFrameContentSize(frame, frame_size) != new_size ||
        ZSTD_findFrameCompressedSize(frame, frame_size) != frame_size) {
        error = patch_path + " is damaged (its frame does not match its header)";
        return false;
    }

    std::unique_ptr<ZSTD_DCtx, dctx_deleter> context(ZSTD_createDCtx());
    // The decoder's window limit is raised to 31 so it accepts any window make_apatch could have
    // chosen.
    if (!context ||
        zstd_failed(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, window_log_max), "window",
                    error) ||
        zstd_failed(ZSTD_DCtx_refPrefix(context.get(), old_file.data(), old_file.size()), "prefix", error))
        return false;
    // Decompressed in one pass into the whole result, which is its own
    // window: zstd keeps no copy of it, and it goes out in large writes.
    if (new_size > SIZE_MAX) {
        error = "the patched file would be too large";
        return false;
    }
    // Lossless after the check above, which can only fail where size_t is narrower than 64 bits.
    const auto made_size = static_cast<std::size_t>(new_size);
    const std::unique_ptr<std::uint8_t[]> made = allocate_large(made_size);
    if (!made) {
        error = "not enough memory for the patched file";
        return false;
    }
    const std::size_t result = ZSTD_decompressDCtx(context.get(), made.get(), made_size, frame, frame_size);
    if (ZSTD_isError(result)) {
        error = patch_path + " is damaged: " + ZSTD_getErrorName(result);
        return false;
    }
    // A short result or a CRC mismatch is rejected even when zstd reported no error.
    if (result != made_size || package::package_crc(made.get(), made_size) != package::load_u32(head + 28)) {
        error = "the patched file does not match the patch's checksum";
        return false;
    }
    // The result takes the old file's permission bits: a patched program stays runnable.
    replacing_output out;
    // Output is opened only after every check has passed, so a failed check never touches new_path
    // through this call.
    if (!out.open(new_path, error, old_file.permission_bits()) || !out.write(made.get(), made_size, error))
        return false;
    return out.commit(error);
}

}  // namespace brennamor::patch_tools
