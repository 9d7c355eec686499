/*
 * Walks the script once before it runs, adding each assert's size to progress totals: to the
 * assert step, and to the step or steps of the patch command that last preceded it. Other commands
 * between a patch and its assert do not break the pairing, and a patch pairs with at most one
 * assert, because the pairing clears after each assert.
 */
#include "package/script_prescan.h"

#include <cstdint>
#include <string>

#include "package/script_text.h"

namespace brennamor::package {

namespace {

void add(std::uint64_t& total, std::uint64_t amount) noexcept {
    // Saturating addition: a total of UINT64_MAX - 5 plus 10 gives UINT64_MAX rather than wrapping
    // around to 4.
    total = UINT64_MAX - total < amount ? UINT64_MAX : total + amount;
}

// KIND's row, and for a kind split by a delta share its RATIO after the three paths.
const patch_kind_entry* read_patch(std::string_view line, float& ratio) {
    script::argument_reader in(line, "patch");
    std::string text;
    if (!in.quoted(text, script::max_text_length))
        return nullptr;
    const patch_kind_entry* kind = find_patch_kind(text);
    // A kind that is not split needs no ratio; an unknown kind yields null, so the next assert
    // counts only towards the assert step.
    if (kind == nullptr || !kind->split_by_ratio)
        return kind;
    for (int path = 0; path < 3; ++path)
        if (!in.separator() || !in.quoted(text, script::max_text_length))
            return kind;
    std::string_view word;
    if (in.separator() && in.bare(word))
        script::parse_ratio(word, ratio);
    return kind;
}

}  // namespace

void prescan_script(std::string_view script, std::array<progress_data, step_record_count>& records, float& ratio) {
    const patch_kind_entry* last = nullptr;
    std::size_t cursor = 0;
    while (cursor < script.size()) {
        const std::string_view line = script::next_line(script, cursor);
        if (script::is_command(line, "patch")) {
            last = read_patch(line, ratio);
            continue;
        }
        std::string path;
        std::uint64_t size = 0;
        std::uint64_t crc = 0;
        if (!script::is_command(line, "assert") || !script::read_assert(line, path, size, crc))
            continue;
        if (last != nullptr && last->split_by_ratio) {
            // Example: size 1000 at ratio 0.25 adds 250 to the delta step and 750 to the copy
            // step. Both casts truncate, so size 3 at 0.5 adds 1 to each, one short of size.
            const auto delta = static_cast<std::uint64_t>(static_cast<double>(size) * static_cast<double>(ratio));
            add(records[last->delta_step].total, delta);
            add(records[last->copy_step].total,
                static_cast<std::uint64_t>(static_cast<double>(size) * (1.0 - static_cast<double>(ratio))));
        } else if (last != nullptr) {
            add(records[last->delta_step].total, size);
        }
        add(records[step_assert].total, size);
        last = nullptr;
    }
}

}  // namespace brennamor::package
