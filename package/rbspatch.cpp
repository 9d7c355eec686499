// The "rbspatch" kind: block operations over windows of the source and the
// patch, written sequentially beside the target, which the result replaces
// when whole (so the target may be the source or the patch itself). Whole
// files are never held in memory; the operation list and the largest bsdiff
// block's output share a 512 KiB scratch budget unless they need more.

#include <algorithm>
#include <cstring>

#include "package/package_format.h"
#include "package/allocated_buffer.h"
#include "package/bsdiff_core.h"
#include "package/file_size_preset.h"
#include "package/file_window_reader.h"
#include "package/package_report.h"
#include "package/patch_kinds.h"
#include "package/rbspatch_format.h"
#include "package/retrying_file.h"
#include "quelno/platform/file_stream.h"

namespace brennamor::package {

namespace {

constexpr const char* corrupted_message = "Patch file is corrupted. Please download it once again.";
constexpr std::uint64_t scratch_budget = 512u << 10;
// Verbatim copies go through the window in pieces of this size, whatever their length.
constexpr std::uint64_t copy_piece = 1u << 20;

// What the operation list asks for, learned before anything is written, so
// that a hostile list is refused whole and every buffer is sized by the patch.
struct operations_summary {
    std::uint64_t output = 0;       // bytes all operations write
    std::uint64_t largest_block = 0;  // largest bsdiff output
};

bool summarize(const std::uint32_t* words, std::size_t count, std::uint64_t data_size, std::uint64_t source_size,
               std::uint64_t target_length, std::uint64_t view, operations_summary& summary) {
    std::uint64_t data_left = data_size;
    std::size_t index = 0;
    rbspatch_operation op;
    for (;;) {
        const rbspatch_parse parsed = next_rbspatch_operation(words, count, index, op);
        if (parsed == rbspatch_parse::end)
            return true;
        if (parsed == rbspatch_parse::truncated || op.data_length > data_left || op.data_length > view)
            return false;
        data_left -= op.data_length;
        switch (op.kind) {
        case rbspatch_op_kind::data_copy:
        case rbspatch_op_kind::zero_run:
            break;
        case rbspatch_op_kind::bsdiff_block:
            if (op.old_length > view || op.offset > source_size || op.old_length > source_size - op.offset ||
                op.length > bsdiff_output_limit(op.data_length))
                return false;
            summary.largest_block = std::max(summary.largest_block, op.length);
            break;
        case rbspatch_op_kind::source_copy:
            if (op.offset > source_size || op.length > source_size - op.offset)
                return false;
            break;
        }
        // More output than the target's length is never a valid patch.
        if (op.length > target_length - summary.output)
            return false;
        summary.output += op.length;
    }
}

class rbspatch_run {
public:
    rbspatch_run(rbspatch_progress& progress, const error_callback& on_error, std::uint64_t view_size)
        : m_progress(progress), m_on_error(on_error), m_source(view_size), m_patch(view_size) {}

    bool open(const char* source, const char* patch, const char* target) {
        if (!m_source.open(source)) {
            package_error("cannot open source file %s%s", source, reason_of(m_source).c_str());
            return failed(patch_result::io_error);
        }
        if (!m_patch.open(patch)) {
            package_error("cannot open patch file %s%s", patch, reason_of(m_patch).c_str());
            return failed(patch_result::io_error);
        }
        // The result takes the source's permission bits: a patched program stays runnable.
        if (!m_target.open(target, m_source.permission_bits(), m_on_error)) {
            package_error("cannot create file %s%s", target, m_target.reason().text().c_str());
            return failed(patch_result::io_error);
        }
        return true;
    }

    bool run() {
        std::uint8_t head[rbspatch_header_size];
        if (!m_patch.read(head, sizeof head) || load_u64(head + rbspatch_patch_length_at) != m_patch.size()) {
            return corrupted();
        }
        const std::uint64_t ops_length = load_u32(head + rbspatch_ops_length_at);
        const std::uint64_t target_length = load_u64(head + rbspatch_target_length_at);
        if (load_u64(head + rbspatch_source_length_at) != m_source.size()) {
            package_error("Patch file cannot be applied because of different versions (source file size mismatch).");
            return failed(patch_result::version_mismatch);
        }
        if (ops_length % 4 != 0 || ops_length > m_patch.remaining()) {
            return corrupted();
        }

        // The list and the largest block share the scratch block when they fit;
        // whatever does not fit gets a block of its own, bounded by the patch's size.
        allocated_buffer scratch, own_list, own_block;
        if (!scratch.allocate(scratch_budget))
            return out_of_memory();
        std::uint8_t* list = scratch.data();
        if (ops_length > scratch_budget) {
            if (!own_list.allocate(ops_length))
                return out_of_memory();
            list = own_list.data();
        }
        if (!m_patch.read(list, static_cast<std::size_t>(ops_length))) {
            return corrupted();
        }
        const std::size_t word_count = static_cast<std::size_t>(ops_length / 4);
        auto* words = reinterpret_cast<std::uint32_t*>(list);
        for (std::size_t i = 0; i < word_count; ++i)
            words[i] = load_u32(list + 4 * i);
        operations_summary summary;
        if (!summarize(words, word_count, m_patch.remaining(), m_source.size(), target_length, m_source.view_size(),
                       summary)) {
            return corrupted();
        }
        const std::uint64_t scratch_left = list == scratch.data() ? scratch_budget - ops_length : scratch_budget;
        std::uint8_t* block = list == scratch.data() ? scratch.data() + ops_length : scratch.data();
        if (summary.largest_block > scratch_left) {
            if (!own_block.allocate(summary.largest_block))
                return out_of_memory();
            block = own_block.data();
        }

        // A target whose operations fall short is only as long as they make it,
        // so a hostile length never reserves disk it cannot justify.
        if (!preset_file_size(m_target.stream(), std::min(target_length, summary.output), m_on_error))
            return failed(patch_result::io_error);
        std::size_t index = 0;
        rbspatch_operation op;
        while (next_rbspatch_operation(words, word_count, index, op) == rbspatch_parse::operation) {
            if (!execute(op, block))
                return false;
        }
        if (m_written != target_length) {
            package_error("result file has been truncated");
            return failed(patch_result::corrupt);
        }
        return true;
    }

    patch_result result() const noexcept { return m_result; }

    // Puts the whole result in the target's place; after a failure the
    // target stays as it was and the partial result goes with this run.
    bool commit() {
        if (!m_target.commit(m_on_error)) {
            package_error("cannot close file%s", m_target.reason().text().c_str());
            return failed(patch_result::io_error);
        }
        return true;
    }

private:
    bool execute(const rbspatch_operation& op, std::uint8_t* block) {
        switch (op.kind) {
        case rbspatch_op_kind::data_copy:
            if (!copy(m_patch, op.data_length))
                return false;
            advance(m_progress.copy, op.length, 1.0 - static_cast<double>(m_progress.ratio));
            return true;
        case rbspatch_op_kind::bsdiff_block: {
            const std::uint8_t* body = m_patch.peek(op.data_length);
            const std::uint8_t* old_data = nullptr;
            if (body == nullptr || !m_source.seek(op.offset) || (old_data = m_source.peek(op.old_length)) == nullptr)
                return read_failed();
            // A corrupt block must not leave garbage in the target as if it were done.
            if (apply_bsdiff(old_data, op.old_length, body, op.data_length, block, op.length) != bsdiff_ok)
                return corrupted();
            if (!write(block, op.length))
                return false;
            m_patch.skip(op.data_length);
            advance(m_progress.delta, op.length, static_cast<double>(m_progress.ratio));
            return true;
        }
        case rbspatch_op_kind::zero_run:
            // The target was truncated and then given its length, so the run is
            // already zeros on disk: stepping over it keeps the file sparse.
            if (!quelno::platform::skip_in_stream(m_target.stream(), op.length))
                return write_failed();
            m_written += op.length;
            return true;
        case rbspatch_op_kind::source_copy: {
            const std::uint64_t view = m_source.view_size();
            for (std::uint64_t done = 0; done < op.length;) {
                const std::uint64_t chunk = std::min(op.length - done, view);
                if (!m_source.seek(op.offset + done))
                    return read_failed();
                if (!copy(m_source, chunk))
                    return false;
                done += chunk;
                advance(m_progress.copy, chunk, 1.0 - static_cast<double>(m_progress.ratio));
            }
            return true;
        }
        }
        return corrupted();
    }

    bool write(const std::uint8_t* bytes, std::uint64_t count) {
        const auto size = static_cast<std::size_t>(count);
        if (write_retrying(m_target.stream(), bytes, size, m_on_error, &m_target.reason()) != size)
            return write_failed();
        m_written += count;
        return true;
    }

    // count bytes from the reader's position to the target, a window's piece at a time.
    bool copy(file_window_reader& from, std::uint64_t count) {
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t piece = std::min({count - done, copy_piece, from.view_size()});
            const std::uint8_t* bytes = from.peek(piece);
            if (bytes == nullptr)
                return read_failed();
            if (!write(bytes, piece))
                return false;
            from.skip(piece);
            done += piece;
        }
        return true;
    }

    bool failed(patch_result result) {
        m_result = result;
        return false;
    }

    bool corrupted() {
        package_error("%s", corrupted_message);
        return failed(patch_result::corrupt);
    }

    bool write_failed() {
        package_error("cannot write to file%s", m_target.reason().text().c_str());
        return failed(patch_result::io_error);
    }

    // The operations were checked against both files' lengths, so bytes that
    // cannot be read mean a file changed under us or the system failed.
    bool read_failed() {
        package_error("%s", corrupted_message);
        return failed(patch_result::io_error);
    }

    bool out_of_memory() {
        package_error("not enough memory to apply the patch");
        return failed(patch_result::no_memory);
    }

    void advance(progress_data& record, std::uint64_t length, double share) {
        record.current += static_cast<std::uint64_t>(static_cast<double>(length) * share);
        if (m_progress.report)
            m_progress.report(record);
    }

    rbspatch_progress& m_progress;
    const error_callback& m_on_error;
    file_window_reader m_source;
    file_window_reader m_patch;
    replacing_target m_target;
    std::uint64_t m_written = 0;
    patch_result m_result = patch_result::applied;
};

}  // namespace

patch_result apply_rbspatch_with_view(rbspatch_progress& progress, const char* source, const char* patch,
                                      const char* target, const error_callback& on_error, std::uint64_t view_size) {
    rbspatch_run run(progress, on_error, view_size);
    if (run.open(source, patch, target) && run.run())
        run.commit();
    return run.result();
}

patch_result apply_rbspatch(rbspatch_progress& progress, const char* source, const char* patch, const char* target,
                    const error_callback& on_error) {
    return apply_rbspatch_with_view(progress, source, patch, target, on_error, rbspatch_view_size);
}

}  // namespace brennamor::package
