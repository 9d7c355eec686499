// What the publisher's tools ask of the platform, on Windows: a view outlives
// the descriptor it was made from, an empty file is an empty view, programs
// ship as programs, and work folders get names of their own.

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quelno/platform/file_handle.h"
#include "quelno/platform/file_mapping.h"
#include "quelno/platform/shipped_files.h"
#include "quelno/platform/sparse_files.h"
#include "quelno/platform/unique_folder.h"
#include "test_folder.h"
#include "tests/support/byte_pattern.h"

namespace {

using namespace quelno::platform;
using windows_tests::test_folder;

// Writes contents as raw bytes into the folder and returns the path as UTF-8 for the platform
// calls.
std::string make_file(const test_folder& folder, const std::wstring& name, const std::string& contents) {
    std::ofstream(folder.path() / name, std::ios::binary) << contents;
    return folder.utf8(name);
}

TEST(windows_file_mapping, maps_every_byte_and_outlives_the_descriptor) {
    test_folder folder;
    EXPECT_EQ(memory_page_size(), 4096u);
    // 3 * 4096 + 17 = 12,305 bytes, so the file ends partway into its fourth page.
    const std::string contents = test_support::byte_pattern(3 * memory_page_size() + 17);
    // A name outside the ANSI code page: the path goes through as UTF-8.
    const std::string path = make_file(folder, L"d\u00e9j\u00e0 \u65e5\u672c.bin", contents);
    file_mapping mapping;
    {
        // The handle closes at the end of this block, before the mapping is read, so the reads
        // below show the view outlives it.
        file_handle file = open_for_reading(path);
        ASSERT_TRUE(file.is_open()) << std::strerror(errno);
        ASSERT_TRUE(mapping.map(file.get())) << std::strerror(errno);
    }
    ASSERT_EQ(mapping.size(), contents.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.data()), mapping.size()), contents);

    // Moving leaves the source unmapped and hands its view to the target unchanged.
    file_mapping moved = std::move(mapping);
    EXPECT_FALSE(mapping.is_mapped());
    EXPECT_EQ(std::memcmp(moved.data(), contents.data(), contents.size()), 0);
    // Unmapped, the file can go: no view or section holds it open.
    moved.reset();
    EXPECT_FALSE(moved.is_mapped());
    std::error_code removed;
    // Removal succeeds only because nothing is left holding the file after reset.
    EXPECT_TRUE(std::filesystem::remove(folder.path() / L"d\u00e9j\u00e0 \u65e5\u672c.bin", removed)) << removed.message();
}

TEST(windows_file_mapping, an_empty_file_is_an_empty_view_and_a_bad_descriptor_fails) {
    test_folder folder;
    file_handle file = open_for_reading(make_file(folder, L"empty", ""));
    ASSERT_TRUE(file.is_open());
    file_mapping mapping;
    ASSERT_TRUE(mapping.map(file.get()));
    // Mapping an empty file succeeds, with a non-null data pointer and size 0.
    EXPECT_NE(mapping.data(), nullptr);
    EXPECT_EQ(mapping.size(), 0u);
    // Mapping -1 fails, and the earlier mapping is gone after the failed call.
    EXPECT_FALSE(mapping.map(-1));
    EXPECT_FALSE(mapping.is_mapped());
}

TEST(windows_sparse_files, a_plain_file_is_one_whole_stretch_and_an_empty_one_none) {
    test_folder folder;
    file_handle plain = open_for_reading(make_file(folder, L"plain", test_support::byte_pattern(100000)));
    ASSERT_TRUE(plain.is_open());
    // data_extents gives (offset, length) pairs of the stretches holding data; a fully written
    // 100,000-byte file is one pair starting at 0.
    const auto extents = data_extents(plain.get(), 100000);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0], (std::pair<std::uint64_t, std::uint64_t>{0, 100000}));
    file_handle empty = open_for_reading(make_file(folder, L"empty", ""));
    EXPECT_TRUE(data_extents(empty.get(), 0).empty());
}

TEST(windows_shipped_files, programs_and_command_scripts_ship_runnable_and_the_rest_plain) {
    test_folder folder;
    const struct {
        const wchar_t* name;
        unsigned bits;
    } cases[] = {
        {L"game.exe", 0755}, {L"SETUP.EXE", 0755}, {L"run.bat", 0755}, {L"Start.Cmd", 0755},
        {L"engine.dll", 0644}, {L"readme.txt", 0644}, {L"exe", 0644}, {L"data.exe.bak", 0644},
    };
    // Each name gets a one-byte file; only names ending in .exe, .bat or .cmd, in any letter case,
    // expect 0755, while "exe" alone and "data.exe.bak" expect 0644.
    for (const auto& c : cases) {
        const std::string path = make_file(folder, c.name, "x");
        file_status status;
        ASSERT_TRUE(status_of(path, status)) << path;
        EXPECT_EQ(shipped_permission_bits(path, status), c.bits) << path;
    }
    // Read-only or not, a plain file ships the same.
    const std::string locked = make_file(folder, L"locked.dat", "x");
    // The read-only attribute must not change the bits a plain file ships with.
    ASSERT_NE(::SetFileAttributesW((folder.path() / L"locked.dat").c_str(), FILE_ATTRIBUTE_READONLY), 0);
    file_status status;
    ASSERT_TRUE(status_of(locked, status));
    EXPECT_EQ(shipped_permission_bits(locked, status), 0644u);
    ::SetFileAttributesW((folder.path() / L"locked.dat").c_str(), FILE_ATTRIBUTE_NORMAL);
    // A missing path is described as neither file nor folder.
    EXPECT_STREQ(kind_of_special_entry(folder.utf8(L"missing")), "not a file or folder");
}

TEST(windows_unique_folder, each_call_makes_a_new_folder_and_a_missing_parent_fails) {
    test_folder folder;
    // A prefix with non-ASCII letters and a space, passed as UTF-8.
    const std::string prefix = folder.utf8(L"\u00e9t\u00e9 .work-");
    const std::string first = make_unique_folder(prefix);
    const std::string second = make_unique_folder(prefix);
    ASSERT_FALSE(first.empty()) << std::strerror(errno);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    for (const std::string& made : {first, second}) {
        EXPECT_EQ(made.substr(0, prefix.size()), prefix);
        // Each call adds exactly six characters after the prefix.
        EXPECT_EQ(made.size(), prefix.size() + 6);
        file_status status;
        ASSERT_TRUE(status_of(made, status)) << made;
        EXPECT_EQ(status.kind, file_kind::directory);
    }
    // Cleared first, so that a stale ENOENT cannot make the check below pass.
    errno = 0;
    // The parent folder does not exist, so the call returns an empty string and sets ENOENT.
    EXPECT_EQ(make_unique_folder(folder.utf8(L"missing") + "/.work-"), "");
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
