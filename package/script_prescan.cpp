#include "package/script_prescan.h"

#include <cstdint>
#include <string>

#include "package/script_text.h"

namespace brennamor::package {

namespace {

void add(std::uint64_t& total, std::uint64_t amount) noexcept {
    total = UINT64_MAX - total < amount ? UINT64_MAX : total + amount;
}

// KIND, and for an rbspatch its RATIO after the three paths.
patch_kind read_patch(std::string_view line, float& ratio) {
    script::argument_reader in(line, "patch");
    std::string text;
    if (!in.quoted(text, script::max_text_length))
        return patch_kind::none;
    const patch_kind kind = patch_kind_of(text);
    if (kind != patch_kind::rbspatch)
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

patch_kind patch_kind_of(std::string_view name) noexcept {
    if (name == "rbspatch")
        return patch_kind::rbspatch;
    if (name == "bspatch")
        return patch_kind::bspatch;
    if (name == "mspatch")
        return patch_kind::mspatch;
    return patch_kind::none;
}

void prescan_script(std::string_view script, std::array<progress_data, step_record_count>& records, float& ratio) {
    patch_kind last = patch_kind::none;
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
        switch (last) {
        case patch_kind::rbspatch: {
            const auto delta = static_cast<std::uint64_t>(static_cast<double>(size) * static_cast<double>(ratio));
            add(records[step_rbspatch_delta].total, delta);
            add(records[step_rbspatch_copy].total,
                static_cast<std::uint64_t>(static_cast<double>(size) * (1.0 - static_cast<double>(ratio))));
            break;
        }
        case patch_kind::bspatch:
            add(records[step_bspatch].total, size);
            break;
        case patch_kind::mspatch:
            add(records[step_mspatch].total, size);
            break;
        case patch_kind::none:
            break;
        }
        add(records[step_assert].total, size);
        last = patch_kind::none;
    }
}

}  // namespace brennamor::package
