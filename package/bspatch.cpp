// The "bspatch" kind: a 4-byte target length and a bsdiff body, applied in
// memory. Source and patch are read whole; the result is written in blocks
// beside the target and takes its place when whole, so the target may be the
// source or the patch itself.

#include "package/package_format.h"
#include <algorithm>
#include <cstring>

#include "package/allocated_buffer.h"
#include "package/bsdiff_core.h"
#include "package/file_size_preset.h"
#include "package/file_window_reader.h"
#include "package/package_report.h"
#include "package/patch_kinds.h"
#include "package/retrying_file.h"
#include "quelno/platform/confined_folders.h"

namespace brennamor::package {

namespace {

enum class read_outcome { ok, cannot_open, cannot_read };

read_outcome read_whole(const char* path, file_window_reader& file, const std::uint8_t*& data,
                       const error_callback& on_error) {
    while (!file.open(path)) {
        if (quelno::platform::is_refusal(file.open_error()) || !ask_retry(on_error, error_code_open))
            return read_outcome::cannot_open;
    }
    data = file.whole();
    return data != nullptr && file.size() <= SIZE_MAX ? read_outcome::ok : read_outcome::cannot_read;
}

// Output gathered in a small block and written as it fills, so the new file
// is never held whole and each block is written while it is still in cache.
class chunked_target {
public:
    chunked_target(std::FILE* stream, std::uint8_t* block, std::size_t size, const error_callback& on_error,
                   failure_reason& reason)
        : m_stream(stream), m_block(block), m_size(size), m_on_error(on_error), m_reason(reason) {}

    // Calls fill(destination, count) for pieces of at most the free space.
    template <typename Fill>
    bool put(std::uint64_t count, Fill&& fill) {
        for (std::uint64_t done = 0; done < count;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, m_size - m_used));
            fill(m_block + m_used, done, piece);
            m_used += piece;
            done += piece;
            if (m_used == m_size && !flush())
                return false;
        }
        return true;
    }

    bool flush() {
        const bool written = write_retrying(m_stream, m_block, m_used, m_on_error, &m_reason) == m_used;
        m_used = 0;
        return written;
    }

private:
    std::FILE* m_stream;
    std::uint8_t* m_block;
    std::size_t m_size;
    std::size_t m_used = 0;
    const error_callback& m_on_error;
    failure_reason& m_reason;
};

constexpr std::size_t output_block_size = 512u << 10;

}  // namespace

patch_result apply_bspatch(const char* source, const char* patch, const char* target, const error_callback& on_error) {
    file_window_reader old_file(0), patch_file(0);
    const std::uint8_t* old_data = nullptr;
    const std::uint8_t* head = nullptr;
    if (read_whole(source, old_file, old_data, on_error) != read_outcome::ok) {
        package_error("cannot open source file %s%s", source, reason_of(old_file).c_str());
        return patch_result::io_error;
    }
    switch (read_whole(patch, patch_file, head, on_error)) {
    case read_outcome::ok:
        break;
    case read_outcome::cannot_open:
        package_error("cannot open patch file %s%s", patch, reason_of(patch_file).c_str());
        return patch_result::io_error;
    case read_outcome::cannot_read:
        package_error("cannot open source file %s", source);
        return patch_result::io_error;
    }
    // The whole body is checked before the target is touched, so a corrupt
    // patch leaves no half-written file behind; the declared length is
    // believed only as far as the body can fill it.
    const std::size_t patch_size = static_cast<std::size_t>(patch_file.size());
    const std::uint8_t* body = head + 4;
    const std::size_t body_size = patch_size < 4 ? 0 : patch_size - 4;
    const std::size_t new_size = patch_size < 4 ? 0 : load_u32(head);
    auto accept = [](auto...) { return true; };
    allocated_buffer block;
    if (patch_size < 4 || new_size > bsdiff_output_limit(body_size) ||
        walk_bsdiff(body, body_size, new_size, accept, accept) != bsdiff_ok) {
        package_error("error during patching: %s + %s = %s", source, patch, target);
        return patch_result::corrupt;
    }
    if (!block.allocate(output_block_size)) {
        package_error("not enough memory to apply the patch");
        return patch_result::no_memory;
    }

    // The result takes the source's permission bits: a patched program stays runnable.
    replacing_target out;
    if (!out.open(target, old_file.permission_bits(), on_error)) {
        package_error("cannot open patch file %s%s", patch, out.reason().text().c_str());
        return patch_result::io_error;
    }
    if (!preset_file_size(out.stream(), new_size, on_error))
        return patch_result::io_error;
    chunked_target writer(out.stream(), block.data(), block.size(), on_error, out.reason());
    const std::int64_t old_size = static_cast<std::int64_t>(old_file.size());
    const int written = walk_bsdiff(
        body, body_size, new_size,
        [&](std::uint64_t, const std::uint8_t* diff, std::int64_t q, std::int64_t x) {
            return writer.put(static_cast<std::uint64_t>(x), [&](std::uint8_t* to, std::uint64_t done, std::size_t n) {
                const std::int64_t offset = static_cast<std::int64_t>(done);
                bsdiff_add_old(to, diff + done, old_data, old_size, q + offset, static_cast<std::int64_t>(n));
            });
        },
        [&](std::uint64_t, const std::uint8_t* extra, std::uint64_t y) {
            return writer.put(y, [&](std::uint8_t* to, std::uint64_t done, std::size_t n) {
                std::memcpy(to, extra + done, n);
            });
        });
    if (written != bsdiff_ok || !writer.flush()) {
        package_error("cannot write to file %s%s", target, out.reason().text().c_str());
        return patch_result::io_error;
    }
    if (!out.commit(on_error)) {
        package_error("cannot close file %s%s", source, out.reason().text().c_str());
        return patch_result::io_error;
    }
    return patch_result::applied;
}

}  // namespace brennamor::package
