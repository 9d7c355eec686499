/*
 * Builds suffix arrays over an old buffer and uses them to write a bsdiff body that turns it into
 * a new buffer. build cuts the old bytes into overlapping parts, sorts each with divsufsort on its
 * own thread, and keeps only a pointer to the old bytes, so they must stay alive while the index
 * is used. make_body walks the new buffer and asks longest_match for the longest old match at each
 * position. When a match beats the current alignment, make_body stretches the previous and the new
 * alignment with extend_forward, extend_backward and split_overlap. Each such step adds one
 * control triple plus difference and extra bytes, and append_body writes them after a head holding
 * the control and difference lengths.
 */
#include "package/package_format.h"
#include "bsdiff_maker.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "package/bsdiff_core.h"

namespace brennamor::patch_tools {

namespace {

// Returns how many leading bytes a and b share, at most the shorter of the two sizes.
std::size_t common_prefix(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) {
    const std::size_t limit = std::min(a_size, b_size);
    std::size_t i = 0;
    // Word steps first: long equal stretches are the common case.
    while (i + 8 <= limit) {
        std::uint64_t x, y;
        // memcpy loads each word without any alignment requirement on a or b.
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
        i += 8;
    }
    // The tail of fewer than 8 bytes is compared one byte at a time.
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

}  // namespace

bool bsdiff_index::build(const std::uint8_t* old_data, std::size_t old_size, unsigned threads) {
    // reach (1 MiB) is how far each part runs past the start of the next one. smallest_part (16
    // MiB) is the least old data given to each extra thread.
    constexpr std::size_t reach = 1u << 20;
    constexpr std::size_t smallest_part = 16u << 20;
    // Larger buffers are refused so that every position fits the int32 suffix entries and the
    // saidx_t length cast.
    if (old_size > bsdiff_largest_input)
        return false;
    m_old = old_data;
    m_old_size = old_size;
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    // Example: 64 MiB of old data with 8 threads gives min(8, 64 / 16) = 4 parts. Anything under
    // 32 MiB gets a single part, and so does an empty buffer.
    const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(threads, old_size / smallest_part));
    m_parts.assign(count, {});
    for (std::size_t i = 0; i < count; ++i) {
        m_parts[i].start = old_size / count * i;
        // Each part except the last ends one reach past the next part's start. A match beginning
        // in part i can therefore run up to 1 MiB into part i+1 and still be found whole. With 4
        // parts of 64 MiB, parts 0 to 2 hold 17 MiB each and the last holds 16 MiB.
        const std::size_t end = i + 1 == count ? old_size : std::min(old_size, old_size / count * (i + 1) + reach);
        m_parts[i].size = end - m_parts[i].start;
        m_parts[i].suffixes.resize(m_parts[i].size);
    }
    // Each part writes only its own slot, so the threads share no written state.
    std::vector<int> results(count, 0);
    auto sort = [&](std::size_t i) {
        part& p = m_parts[i];
        // Suffix positions are relative to p.start. An empty part skips divsufsort and counts as
        // success.
        results[i] = p.size == 0 ? 0 : divsufsort(old_data + p.start, p.suffixes.data(), static_cast<saidx_t>(p.size));
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < count; ++i)
        workers.emplace_back(sort, i);
    // Part 0 is sorted on the calling thread while the workers sort the rest. All workers are
    // joined before results is read.
    sort(0);
    for (std::thread& worker : workers)
        worker.join();
    // False if any part's divsufsort returned non-zero.
    return std::all_of(results.begin(), results.end(), [](int result) { return result == 0; });
}

// Binary search over each part's sorted suffixes for the one sharing the
// longest prefix with wanted.
std::size_t bsdiff_index::longest_match(const std::uint8_t* wanted, std::size_t wanted_size,
                                        std::size_t& position) const {
    // If no part has a match, or the old buffer is empty, the result is 0 with position 0.
    std::size_t best = 0;
    position = 0;
    for (const part& p : m_parts) {
        if (p.size == 0)
            continue;
        const std::uint8_t* old_data = m_old + p.start;
        // low and high bracket wanted's place in the part's sorted suffixes. The loop narrows them
        // until they are adjacent, or until they are equal for a one-byte part.
        std::size_t low = 0, high = p.size - 1;
        while (high - low >= 2) {
            const std::size_t middle = low + (high - low) / 2;
            const std::size_t at = static_cast<std::size_t>(p.suffixes[middle]);
            // Compared through the common prefix rather than memcmp, which
            // sanitizers check over its whole length.
            const std::size_t common = common_prefix(old_data + at, p.size - at, wanted, wanted_size);
            // Only a differing byte that is smaller in the old suffix moves low up. A suffix equal
            // to wanted over the shorter of their lengths moves high down.
            if (common < std::min(p.size - at, wanted_size) && old_data[at + common] < wanted[common])
                low = middle;
            else
                high = middle;
        }
        // Both ends of the final bracket are measured, because the longest match is one of the
        // neighbours of wanted's sorted place. A strict > keeps an earlier part's match on ties,
        // and p.start turns the part-relative offset into a whole-buffer position.
        for (const std::size_t index : {low, high}) {
            const std::size_t at = static_cast<std::size_t>(p.suffixes[index]);
            const std::size_t length = common_prefix(old_data + at, p.size - at, wanted, wanted_size);
            if (length > best) {
                best = length;
                position = p.start + at;
            }
        }
    }
    return best;
}

namespace {

// The old and the new buffer as the body's making reads them, with the
// positions as signed numbers: the alignments run before the old buffer's start.
struct body_inputs {
    const std::uint8_t* old_data;
    std::int64_t old_size;
    const std::uint8_t* new_data;
    std::int64_t new_size;
};

// How far the previous match extends forward with more agreeing than not.
std::int64_t extend_forward(const body_inputs& in, std::int64_t last_scan, std::int64_t last_position,
                            std::int64_t scan) {
    // Scores each prefix length i of the previous alignment as agreeing minus disagreeing bytes (2
    // * agree - i) and keeps the best length; ties keep the shorter one. Example: agree, agree,
    // differ, agree scores 1, 2, 1, 2, so forward is 2. The walk stops at scan or at the end of
    // the old buffer.
    std::int64_t forward = 0, agree = 0, best = 0;
    for (std::int64_t i = 0; last_scan + i < scan && last_position + i < in.old_size;) {
        if (in.old_data[last_position + i] == in.new_data[last_scan + i])
            ++agree;
        ++i;
        // best * 2 - forward is the score of the length kept so far.
        if (agree * 2 - i > best * 2 - forward) {
            best = agree;
            forward = i;
        }
    }
    return forward;
}

// How far the new match at scan (position in the old) extends backward.
std::int64_t extend_backward(const body_inputs& in, std::int64_t last_scan, std::int64_t scan,
                             std::int64_t position) {
    // Uses the same score as extend_forward, walking back from scan and position together. It
    // never reaches before last_scan or before the start of the old buffer.
    std::int64_t backward = 0, agree = 0, best = 0;
    for (std::int64_t i = 1; scan >= last_scan + i && position >= i; ++i) {
        if (in.old_data[position - i] == in.new_data[scan - i])
            ++agree;
        if (agree * 2 - i > best * 2 - backward) {
            best = agree;
            backward = i;
        }
    }
    return backward;
}

// Where the two extensions overlap, splits them at the point that keeps the most agreement.
void split_overlap(const body_inputs& in, std::int64_t last_scan, std::int64_t last_position, std::int64_t scan,
                   std::int64_t position, std::int64_t& forward, std::int64_t& backward) {
    // There is nothing to split when the forward stretch ends at or before the start of the
    // backward stretch.
    if (last_scan + forward <= scan - backward)
        return;
    const std::int64_t overlap = (last_scan + forward) - (scan - backward);
    std::int64_t score = 0, best = 0, split = 0;
    // The running score gains 1 for each overlapping byte the forward alignment reproduces and
    // loses 1 for each one the backward alignment does. The split falls after the prefix with the
    // highest score, and those bytes go to forward.
    for (std::int64_t i = 0; i < overlap; ++i) {
        if (in.new_data[last_scan + forward - overlap + i] == in.old_data[last_position + forward - overlap + i])
            ++score;
        if (in.new_data[scan - backward + i] == in.old_data[position - backward + i])
            --score;
        if (score > best) {
            best = score;
            split = i + 1;
        }
    }
    // Afterwards the two stretches meet exactly. Example: overlap 4 and split 3 gives forward -= 1
    // and backward -= 3, both ending at the old forward end minus 1.
    forward += split - overlap;
    backward -= split;
}

// Packs one control step as three numbers at byte offsets 0, 4 and 8: the difference length, the
// extra length and the old-position seek.
void add_triple(std::vector<std::uint8_t>& control, std::int64_t x, std::int64_t y, std::int64_t z) {
    std::uint8_t triple[package::bsdiff_triple_size];
    package::put_bsdiff_control_number(triple, x);
    package::put_bsdiff_control_number(triple + 4, y);
    package::put_bsdiff_control_number(triple + 8, z);
    control.insert(control.end(), triple, triple + sizeof triple);
}

// The head (the control and difference lengths) and the three blocks, appended.
void append_body(std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& control,
                 const std::vector<std::uint8_t>& difference, const std::vector<std::uint8_t>& extra) {
    // The head is reserved first and filled in place: the control length at offset 0 and the
    // difference length at offset 4, each cast to 32 bits. The three blocks follow in order.
    const std::size_t start = body.size();
    body.resize(start + package::bsdiff_head_size);
    package::store_u32(body.data() + start, static_cast<std::uint32_t>(control.size()));
    package::store_u32(body.data() + start + 4, static_cast<std::uint32_t>(difference.size()));
    body.insert(body.end(), control.begin(), control.end());
    body.insert(body.end(), difference.begin(), difference.end());
    body.insert(body.end(), extra.begin(), extra.end());
}

}  // namespace

void bsdiff_index::make_body(const std::uint8_t* new_data, std::size_t new_size,
                             std::vector<std::uint8_t>& body) const {
    std::vector<std::uint8_t> control, difference, extra;
    const body_inputs in{m_old, static_cast<std::int64_t>(m_old_size), new_data, static_cast<std::int64_t>(new_size)};
    const std::int64_t old_size = in.old_size;
    const std::int64_t size = in.new_size;
    // old_at reads the old byte at a signed position. Callers check the range before using it.
    auto old_at = [&](std::int64_t i) { return in.old_data[i]; };

    // length and position describe the match found at scan. last_scan and last_position start the
    // current alignment, and last_offset (old minus new) is its offset.
    std::int64_t scan = 0, length = 0, position = 0;
    std::int64_t last_scan = 0, last_position = 0, last_offset = 0;
    while (scan < size) {
        std::int64_t old_score = 0;
        // The scan skips past the previous match. scored only moves forward, so each new byte is
        // counted into old_score once.
        std::int64_t scored = scan += length;
        // Walk forward until a match is found that beats simply continuing the
        // previous alignment by more than 8 bytes (or is that alignment).
        for (; scan < size; ++scan) {
            std::size_t found = 0;
            // An empty old buffer skips the lookup and leaves every byte as extra data.
            length = old_size == 0 ? 0
                                   : static_cast<std::int64_t>(longest_match(new_data + scan,
                                                                             static_cast<std::size_t>(size - scan),
                                                                             found));
            position = static_cast<std::int64_t>(found);
            // old_score counts the bytes in [scan, scan + length) that the previous alignment (new
            // i against old i + last_offset) already reproduces.
            for (; scored < scan + length; ++scored)
                if (scored + last_offset < old_size && scored + last_offset >= 0 &&
                    old_at(scored + last_offset) == new_data[scored])
                    ++old_score;
            // The walk stops when the match reproduces exactly what the previous alignment gives
            // (a nonzero length) or beats it by more than 8 bytes.
            if ((length == old_score && length != 0) || length > old_score + 8)
                break;
            // As scan advances, the byte leaving the window is taken back out of old_score if it
            // had been counted.
            if (scan + last_offset < old_size && scan + last_offset >= 0 && old_at(scan + last_offset) == new_data[scan])
                --old_score;
        }
        // A match that only restates the previous alignment adds no control step; the scan jumps
        // past it instead. At the end of the new buffer the step is always emitted, so the last
        // bytes are flushed.
        if (length == old_score && scan != size)
            continue;

        std::int64_t forward = extend_forward(in, last_scan, last_position, scan);
        // At the end of the new buffer there is no new match, so there is nothing to extend
        // backward.
        std::int64_t backward = scan < size ? extend_backward(in, last_scan, scan, position) : 0;
        split_overlap(in, last_scan, last_position, scan, position, forward, backward);

        for (std::int64_t i = 0; i < forward; ++i)
            difference.push_back(static_cast<std::uint8_t>(new_data[last_scan + i] - old_at(last_position + i)));
        const std::int64_t extra_begin = last_scan + forward;
        const std::int64_t extra_end = scan - backward;
        extra.insert(extra.end(), new_data + extra_begin, new_data + extra_end);
        // The seek runs from the end of the forward stretch in the old buffer to the start of the
        // new alignment. Example: last_position 100, forward 20, position 500 and backward 5 give
        // a seek of 495 - 120 = 375.
        add_triple(control, forward, extra_end - extra_begin, (position - backward) - (last_position + forward));

        // The next step begins where the backward extension of this match starts.
        last_scan = scan - backward;
        last_position = position - backward;
        last_offset = position - scan;
    }
    append_body(body, control, difference, extra);
}

}  // namespace brennamor::patch_tools
