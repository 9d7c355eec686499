// Damaged and hostile patches of every kind: cut at every sixteenth of their
// length, single bits flipped, lengths set to the largest values. Each must end
// in a clear failure (or, for the kinds without a checksum, a target that the
// script's assert then judges), never a crash, and never an allocation larger
// than the files justify.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "apatch_format.h"
#include "bspatch_maker.h"
#include "package/patch_kinds.h"
#include "patch_test_support.h"
#include "rbspatch_maker.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace brennamor;
using namespace patch_test;

// Each case makes a valid patch from old and new, damages copies of it, and applies them to the
// same old file, with errors capturing messages and allocator recording allocation sizes.
class hostile_patch : public ::testing::Test {
protected:
    void SetUp() override {
        old_data = make_data(40000, 31);
        write_file(folder / "old", old_data);
        write_file(folder / "new", edit(old_data, 32));
    }

    // Any kind other than bspatch or rbspatch makes an apatch; the view size 8192 matches the one
    // apply passes for rbspatch.
    bytes make(const std::string& kind) {
        std::string error;
        const std::string old_path = folder / "old", new_path = folder / "new", patch = folder / "made";
        patch_tools::rbspatch_options options;
        options.view_size = 8192;
        patch_tools::rbspatch_stats stats;
        const bool made = kind == "bspatch"    ? patch_tools::make_bspatch(old_path, new_path, patch, error)
                          : kind == "rbspatch" ? patch_tools::make_rbspatch(old_path, new_path, patch, options, stats, error)
                                               : patch_tools::make_apatch(old_path, new_path, patch, 3, error);
        EXPECT_TRUE(made) << error;
        return read_file(patch);
    }

    // True when the kind reported success.
    bool apply(const std::string& kind, const bytes& patch) {
        // The target is removed first, so the existence check for apatch reflects only this call.
        write_file(folder / "patch", patch);
        std::filesystem::remove(folder / "target");
        const std::string old_path = folder / "old", patch_path = folder / "patch", target = folder / "target";
        // Counting messages before the call lets the check below require no new message on success
        // and at least one on failure.
        const std::size_t messages = errors.messages().size();
        bool applied = false;
        if (kind == "bspatch") {
            applied = package::apply_bspatch(old_path.c_str(), patch_path.c_str(), target.c_str(), no_retry) ==
                      package::patch_result::applied;
        } else if (kind == "rbspatch") {
            package::progress_data delta, copy;
            package::rbspatch_progress progress{delta, copy, {}, 0.5f};
            applied = package::apply_rbspatch_with_view(progress, old_path.c_str(), patch_path.c_str(),
                                                        target.c_str(), no_retry, 8192) == package::patch_result::applied;
        } else {
            // apatch reports through its error string instead of captured errors, so it returns
            // before the message check.
            std::string error;
            applied = patch_tools::apply_apatch(patch_path, old_path, target, error);
            EXPECT_EQ(applied, error.empty());
            // apatch never leaves a file that it did not check.
            EXPECT_EQ(applied, std::filesystem::exists(target));
            return applied;
        }
        EXPECT_EQ(applied, errors.messages().size() == messages) << "a failure must say why";
        return applied;
    }

    void expect_bounded(std::size_t patch_size) const {
        // 512 << 10 is 524288; with a 40000-byte old file and a smaller patch, that is the bound.
        const std::size_t bound = std::max({old_data.size(), patch_size, std::size_t{512} << 10});
        EXPECT_LE(allocator.largest(), bound);
    }

    test_support::temp_folder folder;
    captured_errors errors;
    measuring_allocator allocator;
    // Returning false makes every failure final instead of asking for a retry.
    const package::error_callback no_retry = [](unsigned) { return false; };
    bytes old_data;
};

TEST_F(hostile_patch, every_kind_cut_at_each_sixteenth_fails) {
    for (const char* kind : {"bspatch", "rbspatch", "apatch"}) {
        const bytes patch = make(kind);
        // The whole patch must apply first, so later failures come from the cut alone.
        ASSERT_TRUE(apply(kind, patch)) << kind << ": " << errors.last();
        for (std::size_t sixteenth = 0; sixteenth < 16; ++sixteenth) {
            // Sixteenth 0 gives an empty patch and 15 keeps fifteen sixteenths; the whole length
            // is never among the cuts.
            const bytes cut(patch.begin(), patch.begin() + static_cast<std::ptrdiff_t>(patch.size() * sixteenth / 16));
            EXPECT_FALSE(apply(kind, cut)) << kind << " cut at " << sixteenth << "/16";
        }
        expect_bounded(patch.size());
    }
}

TEST_F(hostile_patch, flipped_bits_never_crash_and_apatch_always_notices) {
    for (const char* kind : {"bspatch", "rbspatch", "apatch"}) {
        const bytes patch = make(kind);
        const std::size_t new_size = std::filesystem::file_size(folder / "new");
        std::uint32_t state = 99;
        for (int trial = 0; trial < 120; ++trial) {
            // A fixed seed of 99 and this linear congruential step make every run flip the same
            // bits.
            state = state * 1103515245u + 12345u;
            bytes flipped = patch;
            // Half of the trials hit the headers and control data, where damage does the most harm.
            const std::size_t at = trial % 2 == 0 ? state % std::min<std::size_t>(patch.size(), 400) : state % patch.size();
            // Bits 16 and up of the state, modulo 8, pick which bit of the byte to flip.
            flipped[at] ^= static_cast<std::uint8_t>(1u << (state >> 16) % 8);
            const bool applied = apply(kind, flipped);
            // A flipped bspatch may still succeed with other content; only a successful rbspatch
            // target is held to the new file's size.
            if (std::string(kind) == "apatch") {
                EXPECT_FALSE(applied) << "flip at " << at;
            } else if (applied && std::string(kind) == "rbspatch") {
                EXPECT_EQ(new_size, std::filesystem::file_size(folder / "target")) << "flip at " << at;
            }
        }
        expect_bounded(patch.size());
    }
}

TEST_F(hostile_patch, largest_lengths_are_refused_without_a_matching_allocation) {
    bytes bspatch = make("bspatch");
    std::fill(bspatch.begin(), bspatch.begin() + 4, 0xFF);  // a target of 4 GiB − 1
    EXPECT_FALSE(apply("bspatch", bspatch));
    EXPECT_NE(std::string::npos, errors.last().find("error during patching: ")) << errors.last();

    bytes rbspatch = make("rbspatch");
    // The list length is 4 bytes at offset 12 and the target length 8 bytes at offset 28.
    for (std::size_t field : {12u, 28u}) {  // the list length, the target length
        bytes changed = rbspatch;
        std::fill(changed.begin() + static_cast<std::ptrdiff_t>(field),
                  changed.begin() + static_cast<std::ptrdiff_t>(field + (field == 12 ? 4 : 8)), 0xFF);
        EXPECT_FALSE(apply("rbspatch", changed)) << field;
    }
    // Every operation word in turn at its largest value.
    const std::uint32_t ops = rbspatch[12] | rbspatch[13] << 8 | rbspatch[14] << 16 | static_cast<std::uint32_t>(rbspatch[15]) << 24;
    // Words start at offset 40, four bytes each, and at most 400 bytes of them are tried, up to
    // 100 words.
    for (std::size_t at = 40; at < 40 + std::min<std::uint32_t>(ops, 400); at += 4) {
        bytes changed = rbspatch;
        std::fill(changed.begin() + static_cast<std::ptrdiff_t>(at), changed.begin() + static_cast<std::ptrdiff_t>(at + 4), 0xFF);
        // The result is not checked: only the absence of a crash and the allocation bound below
        // matter here.
        apply("rbspatch", changed);
    }
    expect_bounded(rbspatch.size());

    bytes apatch = make("apatch");
    // Bytes 16 to 23 are the new length.
    std::fill(apatch.begin() + 16, apatch.begin() + 24, 0xFF);  // new length
    EXPECT_FALSE(apply("apatch", apatch));
}

}  // namespace
