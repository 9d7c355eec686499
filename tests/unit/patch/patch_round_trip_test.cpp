// Maker then applier, for every kind, on real programs and on the cases that
// break delta code: empty files, growth from nothing, identical files, and a
// large sparse file read through small windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "apatch_format.h"
#include "bspatch_maker.h"
#include "mapped_input.h"
#include "package/patch_kinds.h"
#include "patch_test_support.h"
#include "rbspatch_maker.h"
#include "tests/support/sparse_file.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace brennamor;
using namespace patch_test;

// Holes read as zeros and cost nothing, so the large case stays cheap: only
// the stretches with data are read and written.
bool sparse_equal(const std::string& a, const std::string& b) {
    patch_tools::mapped_input first, second;
    std::string error;
    if (!first.open(a, error) || !second.open(b, error) || first.size() != second.size())
        return false;
    auto extents = first.data_extents();
    const auto more = second.data_extents();
    extents.insert(extents.end(), more.begin(), more.end());
    for (const auto& [begin, end] : extents)
        if (std::memcmp(first.data() + begin, second.data() + begin, end - begin) != 0)
            return false;
    return true;
}

enum class kind { bspatch, rbspatch, apatch };
const char* name(kind k) { return k == kind::bspatch ? "bspatch" : k == kind::rbspatch ? "rbspatch" : "apatch"; }

class round_trip : public ::testing::Test {
protected:
    // Makes the patch old → new and applies it; the target must equal new.
    void check(kind k, const std::string& old_path, const std::string& new_path, std::uint64_t view = 1u << 20) {
        SCOPED_TRACE(name(k));
        const std::string patch = folder / "patch", target = folder / "target";
        std::filesystem::remove(target);
        std::string error;
        progress_records records;
        bool made = false, applied = false;
        switch (k) {
        case kind::bspatch:
            made = patch_tools::make_bspatch(old_path, new_path, patch, error);
            applied = made && package::apply_bspatch(old_path.c_str(), patch.c_str(), target.c_str(), no_retry) ==
                                  package::patch_result::applied;
            break;
        case kind::rbspatch: {
            patch_tools::rbspatch_options options;
            options.view_size = view;
            made = patch_tools::make_rbspatch(old_path, new_path, patch, options, stats, error);
            package::rbspatch_progress progress{records.delta, records.copy, {}, 0.5f};
            applied = made && package::apply_rbspatch_with_view(progress, old_path.c_str(), patch.c_str(),
                                                                target.c_str(), no_retry, view) ==
                                  package::patch_result::applied;
            break;
        }
        case kind::apatch:
            made = patch_tools::make_apatch(old_path, new_path, patch, 19, error);
            applied = made && patch_tools::apply_apatch(patch, old_path, target, error);
            break;
        }
        ASSERT_TRUE(made) << error;
        ASSERT_TRUE(applied) << error << errors.last();
        EXPECT_TRUE(sparse_equal(new_path, target));
        patch_size = std::filesystem::file_size(patch);
    }

    void check_all(const bytes& old_data, const bytes& new_data) {
        write_file(folder / "old", old_data);
        write_file(folder / "new", new_data);
        for (kind k : {kind::bspatch, kind::rbspatch, kind::apatch})
            check(k, folder / "old", folder / "new", 4096);
    }

    struct progress_records {
        package::progress_data delta, copy;
    };
    test_support::temp_folder folder;
    captured_errors errors;
    const package::error_callback no_retry = [](unsigned) { return false; };
    patch_tools::rbspatch_stats stats;
    std::uintmax_t patch_size = 0;
};

TEST_F(round_trip, real_programs_in_both_directions) {
    std::vector<std::pair<std::string, std::string>> pairs = {{APATCH_PROGRAM, BPATCH_PROGRAM},
                                                              {BPATCH_PROGRAM, APATCH_PROGRAM}};
    // Two versions of one library, where the system has both (Debian's libc6 and libnsl2).
    const std::string nsl1 = "/usr/lib/x86_64-linux-gnu/libnsl.so.1", nsl2 = "/usr/lib/x86_64-linux-gnu/libnsl.so.2";
    if (std::filesystem::exists(nsl1) && std::filesystem::exists(nsl2))
        pairs.emplace_back(nsl1, nsl2);
    for (const auto& [old_path, new_path] : pairs) {
        for (kind k : {kind::bspatch, kind::rbspatch, kind::apatch}) {
            check(k, old_path, new_path);
            // The two programs share most of their code: a patch must not be a copy.
            if (k == kind::apatch) {
                EXPECT_LT(patch_size, std::filesystem::file_size(new_path) / 2);
            }
        }
    }
}

TEST_F(round_trip, edited_data_with_shifts_crossing_small_windows) {
    const bytes old_data = make_data(200000, 7);
    check_all(old_data, edit(old_data, 8));
    EXPECT_GT(stats.source_copied, 100000u);  // rbspatch found the unchanged stretches
    check_all(old_data, edit(edit(old_data, 9), 10));
}

TEST_F(round_trip, empty_identical_and_growing_files) {
    const bytes some = make_data(10000, 11);
    check_all({}, {});
    check_all({}, some);     // growing from nothing
    check_all(some, {});     // shrinking to nothing
    check_all(some, some);   // identical
    check_all({1}, {2});
    check_all(bytes(50000, 0), some);
    check_all(some, bytes(50000, 0));
}

void write_at(std::fstream& file, std::uint64_t offset, const bytes& data) {
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(file.good()) << "writing " << data.size() << " bytes at " << offset;
}

TEST_F(round_trip, sparse_file_of_one_and_a_half_gibibytes_through_small_windows) {
    constexpr std::uint64_t size = 3ull << 29;
    constexpr std::uint64_t view = 64u << 10;
    const std::string old_path = folder / "old", new_path = folder / "new";
    const bytes region = make_data(3 * view, 12);
    for (const std::string& path : {old_path, new_path}) {
        // Made at its full size first: what is not written stays a hole.
        ASSERT_TRUE(test_support::make_sparse_file(path, size));
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        ASSERT_TRUE(file.is_open());
        write_at(file, 0, region);
        write_at(file, 1ull << 28, bytes(region.begin(), region.begin() + view));          // one view
        write_at(file, 1ull << 29, bytes(region.begin(), region.begin() + view + 1));      // one view and a byte
        write_at(file, size - region.size(), region);
        if (path == new_path) {
            write_at(file, 1000, {1, 2, 3, 4});                                        // edit in place
            write_at(file, 3ull << 28, make_data(5000, 13));                              // new data
            write_at(file, size - 10, bytes(10, 0));                                      // data removed at the end
        }
        file.close();
        ASSERT_EQ(std::filesystem::file_size(path), size);
    }
    check(kind::rbspatch, old_path, new_path, view);
    EXPECT_LT(patch_size, 64u << 10);
    // Wine, for one, cannot tell a file's holes: there the maker reads them as data.
    patch_tools::mapped_input probe;
    std::string error;
    ASSERT_TRUE(probe.open(old_path, error)) << error;
    const auto extents = probe.data_extents();
    if (extents.size() == 1 && extents[0].first == 0 && extents[0].second == size)
        GTEST_SKIP() << "the patch is right, but this system does not report the file's holes";
    EXPECT_GT(stats.zeros, size - (16u << 20));
}

}  // namespace
