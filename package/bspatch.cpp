// The "bspatch" kind: a 4-byte target length and a bsdiff body, applied in
// memory. Source and patch are read whole; the target is written in one piece.

#include <sys/stat.h>

#include "package/package_format.h"
#include "package/allocated_buffer.h"
#include "package/bsdiff_core.h"
#include "package/file_size_preset.h"
#include "package/package_report.h"
#include "package/patch_kinds.h"
#include "package/retrying_file.h"

namespace brennamor::package {

namespace {

// The whole file in a buffer from the installer allocator; false when it
// cannot be opened or read (or is too large for one block).
enum class read_outcome { ok, cannot_open, cannot_read };

read_outcome read_whole(const char* path, allocated_buffer& into, const error_callback& on_error) {
    unique_stream stream = open_retrying(path, "rb", on_error);
    if (!stream)
        return read_outcome::cannot_open;
    struct stat status {};
    if (::fstat(::fileno(stream.get()), &status) != 0 || !S_ISREG(status.st_mode) ||
        !into.allocate(static_cast<std::uint64_t>(status.st_size)))
        return read_outcome::cannot_read;
    if (std::fread(into.data(), 1, into.size(), stream.get()) != into.size())
        return read_outcome::cannot_read;
    return read_outcome::ok;
}

}  // namespace

bool apply_bspatch(const char* source, const char* patch, const char* target, const error_callback& on_error) {
    allocated_buffer new_data;
    {
        allocated_buffer old_data;
        if (read_whole(source, old_data, on_error) != read_outcome::ok) {
            package_error("cannot open source file %s", source);
            return false;
        }
        allocated_buffer patch_data;
        switch (read_whole(patch, patch_data, on_error)) {
        case read_outcome::ok:
            break;
        case read_outcome::cannot_open:
            package_error("cannot open patch file %s", patch);
            return false;
        case read_outcome::cannot_read:
            package_error("cannot open source file %s", source);
            return false;
        }
        // The declared length is believed only as far as the body can fill it,
        // so a hostile length costs no allocation.
        const std::size_t body_size = patch_data.size() < 4 ? 0 : patch_data.size() - 4;
        const std::uint8_t* head = patch_data.data();
        const std::uint64_t new_size = patch_data.size() < 4 ? 0 : load_u32(head);
        if (patch_data.size() < 4 || new_size > bsdiff_output_limit(body_size) || !new_data.allocate(new_size) ||
            apply_bsdiff(old_data.data(), old_data.size(), head + 4, body_size, new_data.data(), new_size) !=
                bsdiff_ok) {
            package_error("error during patching: %s + %s = %s", source, patch, target);
            return false;
        }
    }

    unique_stream out = open_target_retrying(target, on_error);
    if (!out) {
        package_error("cannot open patch file %s", patch);
        return false;
    }
    if (!preset_file_size(out.get(), new_data.size(), on_error))
        return false;
    if (!write_retrying(out.get(), new_data.data(), new_data.size(), on_error)) {
        package_error("cannot write to file %s", target);
        return false;
    }
    if (!close_retrying(std::move(out), on_error)) {
        package_error("cannot close file %s", source);
        return false;
    }
    return true;
}

}  // namespace brennamor::package
