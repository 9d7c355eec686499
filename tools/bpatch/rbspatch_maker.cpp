/*
 * Makes rbspatch files for large files, as a list of 32-bit operation words plus a data stream.
 * patch_writer walks each data extent of the new file and emits zero runs, source copies and, for
 * the bytes between them, bsdiff pieces or literal data. Source copies come from block matches,
 * found first by continuing the last copy's alignment and then through a rolling hash looked up in
 * a block_index of the old file. The operations stay in memory while the data goes to a temporary
 * file. write then emits the header, the operations and the data through replacing_output, so it
 * must follow a successful make.
 */
#include "package/package_format.h"
#include "rbspatch_maker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bsdiff_maker.h"
#include "mapped_input.h"
#include "package/bsdiff_core.h"
#include "package/rbspatch_format.h"
#include "quelno/platform/file_mapping.h"
#include "replacing_output.h"

namespace brennamor::patch_tools {

namespace {

using package::rbspatch_header_size;

// New-file zeros get an operation of their own only when at least this many follow in a row.
constexpr std::uint64_t zero_run_minimum = 4096;
// The largest unmatched piece handled as one bsdiff block or literal. The constructor lowers it
// further to a quarter of the view.
constexpr std::uint64_t largest_piece = 1u << 20;

// Counts the equal leading bytes of a and b up to limit. It compares 4 KiB at a time with memcmp,
// then byte by byte from the first differing step.
std::size_t equal_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    constexpr std::size_t step = 4096;
    std::size_t done = 0;
    while (done + step <= limit && std::memcmp(a + done, b + done, step) == 0)
        done += step;
    while (done < limit && a[done] == b[done])
        ++done;
    return done;
}

std::size_t zero_length(const std::uint8_t* data, std::size_t limit) {
    // A static zero page, compared against in whole pages before the byte-by-byte tail.
    static const std::uint8_t zeros[4096] = {};
    std::size_t done = 0;
    while (done + sizeof zeros <= limit && std::memcmp(data + done, zeros, sizeof zeros) == 0)
        done += sizeof zeros;
    while (done < limit && data[done] == 0)
        ++done;
    return done;
}

// A polynomial hash over a window of `width` bytes that rolls one byte at a time.
class rolling_hash {
public:
    // m_top becomes multiplier^(width - 1), the weight of the oldest byte in the window. All
    // arithmetic wraps modulo 2^64.
    explicit rolling_hash(std::size_t width) : m_width(width) {
        for (std::size_t i = 1; i < width; ++i)
            m_top *= multiplier;
    }
    std::uint64_t of(const std::uint8_t* data) const {
        std::uint64_t hash = 0;
        for (std::size_t i = 0; i < m_width; ++i)
            hash = hash * multiplier + data[i] + 1;
        return hash;
    }
    std::uint64_t roll(std::uint64_t hash, std::uint8_t out, std::uint8_t in) const {
        // Removes the outgoing byte's weighted share, shifts by one position and adds the incoming
        // byte. The result equals of() over the window one byte later.
        return (hash - (out + 1u) * m_top) * multiplier + in + 1;
    }

private:
    static constexpr std::uint64_t multiplier = 0x100000001B3ull;
    std::size_t m_width;
    std::uint64_t m_top = 1;
};

// Old-file block positions by hash (open addressing, one position per slot).
class block_index {
public:
    void build(const mapped_input& old_file, std::size_t block, const rolling_hash& hash) {
        std::size_t blocks = 0;
        const auto extents = old_file.data_extents();
        for (const auto& [begin, end] : extents)
            blocks += static_cast<std::size_t>((end - begin) / block + 1);
        std::size_t capacity = 1024;
        // The capacity is a power of two of at least 1024 and at least twice the block count. The
        // mask then works, and a probe always reaches an empty slot.
        while (capacity < blocks * 2)
            capacity *= 2;
        m_slots.assign(capacity, {0, empty});
        for (const auto& [begin, end] : extents) {
            // Only block-aligned positions lying wholly inside one extent are indexed. Example:
            // with 1024-byte blocks, an extent [1500, 5000) yields blocks at 2048, 3072 and 4096
            // (which ends exactly at 5000).
            for (std::uint64_t at = (begin + block - 1) / block * block; at + block <= end; at += block) {
                const std::uint8_t* data = old_file.data() + at;
                // All-zero blocks are left out, since zeros become runs instead. The first and
                // last bytes reject most blocks before the full count.
                if (data[0] == 0 && data[block - 1] == 0 && zero_length(data, block) == block)
                    continue;
                const std::uint64_t key = hash.of(data);
                std::size_t slot = static_cast<std::size_t>(key) & (capacity - 1);
                // Linear probing. A hash that is already present keeps its first position, which
                // is why callers confirm each hit with memcmp.
                while (m_slots[slot].second != empty && m_slots[slot].first != key)
                    slot = (slot + 1) & (capacity - 1);
                if (m_slots[slot].second == empty)
                    m_slots[slot] = {key, at};
            }
        }
    }
    // empty when no block has this hash.
    std::uint64_t find(std::uint64_t key) const {
        // Probing stops at the first empty slot. That slot exists because at most half the slots
        // are filled.
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t slot = static_cast<std::size_t>(key) & mask; m_slots[slot].second != empty;
             slot = (slot + 1) & mask)
            if (m_slots[slot].first == key)
                return m_slots[slot].second;
        return empty;
    }
    // After build there are at least 1024 slots, so an empty table means build has not run.
    bool built() const { return !m_slots.empty(); }
    // All ones. It marks an empty slot, a miss and, in scan, "no hashed position".
    static constexpr std::uint64_t empty = ~std::uint64_t{0};

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_slots;
};

// The applier rounds its window up to whole pages; so does the maker.
std::uint64_t page_rounded(std::uint64_t view) {
    const std::uint64_t page = static_cast<std::uint64_t>(quelno::platform::memory_page_size());
    // At least one page. Example: with 4096-byte pages a view of 1 becomes 4096, and 268435456
    // stays as it is.
    return std::max<std::uint64_t>(1, (view + page - 1) / page) * page;
}

class patch_writer {
public:
    patch_writer(const mapped_input& old_file, const mapped_input& new_file, const rbspatch_options& options,
                 rbspatch_stats& stats)
        : m_old(old_file), m_new(new_file), m_view(page_rounded(options.view_size)), m_stats(stats),
          m_block(old_file.size() < (256u << 20) ? 1024 : 4096), m_hash(m_block) {
        // Example: the default 256 MiB view gives min(1 MiB, 64 MiB) = 1 MiB pieces, while a 1 MiB
        // view gives 256 KiB pieces.
        m_piece = std::max<std::uint64_t>(1, std::min<std::uint64_t>(largest_piece, m_view / 4));
    }

    bool make(std::string& error) {
        // tmpfile's stream is removed when it is closed, which the closer does when the writer is
        // destroyed.
        m_data.reset(std::tmpfile());
        if (!m_data) {
            error = "cannot create a temporary file for the patch data";
            return false;
        }
        std::uint64_t position = 0;
        for (const auto& [begin, end] : m_new.data_extents()) {
            // Bytes outside the new file's data extents are written as zero runs. A zero length
            // emits nothing.
            zero_run(begin - position);
            if (!scan(begin, end, error))
                return false;
            position = end;
        }
        // The stretch after the last extent, up to the file's size, is a zero run too.
        zero_run(m_new.size() - position);
        return true;
    }

    bool write(const std::string& patch_path, std::string& error) {
        // The operation list length is counted in bytes and must fit the header's 32-bit field.
        const std::uint64_t ops_length = m_ops.size() * 4;
        if (ops_length > UINT32_MAX) {
            error = "too many operations for one patch";
            return false;
        }
        const std::uint64_t data_length = m_data_length;
        std::uint8_t header[rbspatch_header_size] = {};
        package::store_u64(header + package::rbspatch_patch_length_at, rbspatch_header_size + ops_length + data_length);
        package::store_u32(header + package::rbspatch_ops_length_at, static_cast<std::uint32_t>(ops_length));
        package::store_u64(header + package::rbspatch_source_length_at, m_old.size());
        package::store_u64(header + package::rbspatch_target_length_at, m_new.size());
        std::vector<std::uint8_t> list(static_cast<std::size_t>(ops_length));
        for (std::size_t i = 0; i < m_ops.size(); ++i)
            package::store_u32(list.data() + 4 * i, m_ops[i]);

        replacing_output out;
        if (!out.open(patch_path, error) || !out.write(header, sizeof header, error) ||
            !out.write(list.data(), list.size(), error))
            return false;
        // The data is read back from the start. fread returns 0 both at the end and on an error,
        // so ferror tells the two apart after the loop.
        std::rewind(m_data.get());
        std::vector<std::uint8_t> chunk(1u << 20);
        for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), m_data.get())) > 0;)
            if (!out.write(chunk.data(), got, error))
                return false;
        if (std::ferror(m_data.get())) {
            error = "cannot read back the patch data";
            return false;
        }
        // Committing comes last, so a failure at any earlier step leaves no patch behind.
        return out.commit(error);
    }

private:
    // The deleter that lets unique_ptr close the temporary stream.
    struct closer {
        void operator()(std::FILE* stream) const { std::fclose(stream); }
    };

    // word keeps the low 32 bits. wide writes the low word and then the high word.
    void word(std::uint64_t value) { m_ops.push_back(static_cast<std::uint32_t>(value)); }
    void wide(std::uint64_t value) {
        word(value & 0xFFFFFFFFu);
        word(value >> 32);
    }

    bool data(const void* bytes, std::size_t size) {
        // The length is counted even if fwrite falls short. The return value reports whether every
        // byte was written.
        m_data_length += size;
        return std::fwrite(bytes, 1, size, m_data.get()) == size;
    }

    // Each run writes a zero word, a zero 64-bit value and a 32-bit length. Longer runs are split:
    // 5 GiB becomes one 4294967295-byte run plus one of 1073741825 bytes.
    void zero_run(std::uint64_t length) {
        m_stats.zeros += length;
        while (length > 0) {
            const std::uint64_t piece = std::min<std::uint64_t>(length, UINT32_MAX);
            word(0);
            wide(0);
            word(piece);
            length -= piece;
        }
    }

    void source_copy(std::uint64_t offset, std::uint64_t length) {
        m_stats.source_copied += length;
        // A zero word, then the 64-bit length (never zero here, unlike a zero run) and the 64-bit
        // old offset.
        word(0);
        wide(length);
        wide(offset);
    }

    // Bytes matched nowhere: bsdiff blocks against the old bytes where the
    // previous match says they were, when that beats literal data.
    bool unmatched(std::uint64_t begin, std::uint64_t end, std::string& error) {
        // Each piece is at most m_piece bytes. Only the last piece of a stretch can be shorter.
        for (std::uint64_t at = begin; at < end;) {
            const std::uint64_t length = std::min(end - at, m_piece);
            if (!piece(at, length)) {
                error = "cannot write the patch data";
                return false;
            }
            at += length;
        }
        return true;
    }

    bool piece(std::uint64_t at, std::uint64_t length) {
        const std::uint8_t* wanted = m_new.data() + at;
        if (m_old.size() > 0) {
            // expected is where the old file would hold this byte if the last source copy's
            // alignment continued.
            const std::int64_t expected = static_cast<std::int64_t>(m_expected_old + (at - m_expected_new));
            // The pad is a quarter of the piece plus 4 KiB, at most a quarter of the view.
            // Example: a 1 MiB piece at expected 10 MiB with a large view gives pad 266240 and a
            // 1581056-byte window from 10223520.
            const std::int64_t pad = static_cast<std::int64_t>(std::min<std::uint64_t>(length / 4 + 4096, m_view / 4));
            const std::int64_t window_begin = std::clamp<std::int64_t>(expected - pad, 0, static_cast<std::int64_t>(m_old.size()));
            const std::int64_t window_end =
                std::clamp<std::int64_t>(expected + static_cast<std::int64_t>(length) + pad, window_begin,
                                         static_cast<std::int64_t>(m_old.size()));
            const std::uint64_t window = static_cast<std::uint64_t>(window_end - window_begin);
            // Both the window and the body must fit in the view. Otherwise, or if the body does
            // not help, the piece falls back to literal data.
            if (window > 0 && window <= m_view) {
                bsdiff_index index;
                m_body.clear();
                // The window gets its own single-threaded index. Positions in the body are
                // relative to window_begin, which the operation records.
                if (index.build(m_old.data() + window_begin, static_cast<std::size_t>(window))) {
                    index.make_body(wanted, static_cast<std::size_t>(length), m_body);
                    if (m_body.size() <= m_view && helps(length)) {
                        m_stats.delta += length;
                        // A bsdiff operation: the body length, the window length, the 64-bit
                        // window start and the piece length, followed by the body in the data
                        // stream.
                        word(m_body.size());
                        word(window);
                        wide(static_cast<std::uint64_t>(window_begin));
                        word(length);
                        return data(m_body.data(), m_body.size());
                    }
                }
            }
        }
        m_stats.literal += length;
        // A literal: the length and a zero word, then the raw bytes.
        word(length);
        word(0);
        return data(wanted, static_cast<std::size_t>(length));
    }

    // A block helps when at least half of the piece matched the old bytes
    // exactly (zero difference bytes): those compress to almost nothing.
    bool helps(std::uint64_t length) const {
        std::uint32_t control = 0, difference = 0;
        std::memcpy(&control, m_body.data(), 4);
        std::memcpy(&difference, m_body.data() + 4, 4);
        // The difference block starts after the head and the control block.
        const std::uint8_t* diff = m_body.data() + package::bsdiff_head_size + control;
        const std::uint64_t zeros =
            static_cast<std::uint64_t>(std::count(diff, diff + difference, std::uint8_t{0}));
        return zeros * 2 >= length;
    }

    // One data extent of the new file.
    bool scan(std::uint64_t begin, std::uint64_t end, std::string& error) {
        const std::uint8_t* new_data = m_new.data();
        const std::uint8_t* old_data = m_old.data();
        const std::uint64_t old_size = m_old.size();
        // hashed_at is the position whose hash is held, so the next position can roll the hash
        // instead of recomputing it.
        std::uint64_t gap = begin;  // start of the bytes not yet covered
        std::uint64_t at = begin;
        std::uint64_t hash = 0, hashed_at = block_index::empty;
        while (at < end) {
            const std::uint64_t left = end - at;
            // Zeros that deserve a run of their own.
            if (new_data[at] == 0 && left >= zero_run_minimum && new_data[at + zero_run_minimum - 1] == 0) {
                const std::uint64_t zeros = zero_length(new_data + at, static_cast<std::size_t>(left));
                if (zeros >= zero_run_minimum) {
                    if (!unmatched(gap, at, error))
                        return false;
                    zero_run(zeros);
                    at += zeros;
                    gap = at;
                    continue;
                }
            }
            // With less than a block left, no block can match, and the rest goes to unmatched
            // after the loop.
            if (left < m_block)
                break;
            std::uint64_t found = block_index::empty;
            // Where the last match leads: edits in place need no index.
            const std::uint64_t expected = m_expected_old + (at - m_expected_new);
            // The continuation is tried only at whole-block steps from gap, and only while a full
            // block fits in the old file.
            if ((at - gap) % m_block == 0 && expected + m_block <= old_size &&
                std::memcmp(old_data + expected, new_data + at, m_block) == 0)
                found = expected;
            // The hash lookup waits until two blocks have gone unmatched, so a short edit just
            // after a copy is tried against the continuation first. The index is built at its
            // first use.
            if (found == block_index::empty && at - gap >= 2 * m_block && old_size >= m_block) {
                if (!m_index.built())
                    m_index.build(m_old, m_block, m_hash);
                // The hash is rolled when the previous position was hashed, and recomputed after
                // any jump.
                hash = hashed_at + 1 == at ? m_hash.roll(hash, new_data[at - 1], new_data[at + m_block - 1])
                                           : m_hash.of(new_data + at);
                hashed_at = at;
                const std::uint64_t candidate = m_index.find(hash);
                // Different blocks can share a hash, so a hit counts only when the bytes are
                // equal.
                if (candidate != block_index::empty && std::memcmp(old_data + candidate, new_data + at, m_block) == 0)
                    found = candidate;
            }
            if (found == block_index::empty) {
                ++at;
                continue;
            }
            // Stretch the match both ways, then cover what came before it.
            std::uint64_t back = 0;
            // The match is stretched back over bytes equal in both files, stopping at gap and at
            // the old file's start.
            while (at - back > gap && found - back > 0 && old_data[found - back - 1] == new_data[at - back - 1])
                ++back;
            // The length is at least one block, extended while equal up to the extent's end or the
            // old file's end, whichever comes first.
            const std::uint64_t length =
                m_block + equal_length(old_data + found + m_block, new_data + at + m_block,
                                       static_cast<std::size_t>(std::min(end - at, old_size - found) - m_block));
            if (!unmatched(gap, at - back, error))
                return false;
            source_copy(found - back, length + back);
            at += length;
            gap = at;
            // Later continuation checks and bsdiff windows follow this copy's alignment.
            m_expected_old = found + length;
            m_expected_new = at;
            // at has jumped, so the next lookup recomputes the hash instead of rolling it.
            hashed_at = block_index::empty;
        }
        // Whatever is left after the last match or zero run is covered as unmatched bytes.
        return unmatched(gap, end, error);
    }

    const mapped_input& m_old;
    const mapped_input& m_new;
    std::uint64_t m_view;
    rbspatch_stats& m_stats;
    std::size_t m_block;
    rolling_hash m_hash;
    block_index m_index;
    std::uint64_t m_piece = largest_piece;
    std::uint64_t m_expected_old = 0, m_expected_new = 0;
    std::vector<std::uint32_t> m_ops;
    std::unique_ptr<std::FILE, closer> m_data;
    std::uint64_t m_data_length = 0;
    std::vector<std::uint8_t> m_body;
};

}  // namespace

// Both files stay mapped for the writer's whole life. stats is only added to, never reset.
bool make_rbspatch(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                   const rbspatch_options& options, rbspatch_stats& stats, std::string& error) {
    mapped_input old_file, new_file;
    if (!old_file.open(old_path, error) || !new_file.open(new_path, error))
        return false;
    patch_writer writer(old_file, new_file, options, stats);
    return writer.make(error) && writer.write(patch_path, error);
}

}  // namespace brennamor::patch_tools
