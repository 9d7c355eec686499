// Paths below a confined folder: which links on the way are followed, which
// are refused, and that the rule holds only while the confinement lives and
// only below its folders.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/confined_folders.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/replacing_file.h"
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace platform = quelno::platform;
using test_support::temp_folder;

// What reading path gives: its bytes, or the error.
struct read_result {
    std::string contents;
    boost::system::error_code error;
};

read_result read_through(const std::string& path) {
    read_result result;
    platform::file_status status;
    const platform::file_handle file = platform::open_regular_for_reading(path, status, result.error);
    if (file.is_open()) {
        result.contents.resize(status.size);
        EXPECT_TRUE(platform::read_fully(file.get(), result.contents.data(), result.contents.size()));
    }
    return result;
}

class confined_folders : public testing::Test {
protected:
    temp_folder root;
    std::string game = root.make_folder("game");
    std::string elsewhere = root.make_folder("elsewhere");

    void SetUp() override {
        root.make_file("elsewhere/file.dat", "elsewhere");
        root.make_file("game/inside/file.dat", "inside");
    }
};

TEST_F(confined_folders, links_of_ours_in_folders_no_one_else_may_write_are_followed_every_way) {
    const platform::confinement confined({game});
    fs::create_directory_symlink(elsewhere, game + "/absolute");
    fs::create_directory_symlink("../elsewhere", game + "/relative");
    fs::create_directory_symlink("absolute", game + "/chained");
    fs::create_symlink("inside/file.dat", game + "/file-link");
    fs::create_directory_symlink("inside/../inside", game + "/dots");
    for (const char* path : {"absolute/file.dat", "relative/file.dat", "chained/file.dat"}) {
        const read_result read = read_through(game + "/" + path);
        EXPECT_EQ(read.contents, "elsewhere") << path << ": " << read.error.message();
    }
    EXPECT_EQ(read_through(game + "/file-link").contents, "inside");
    EXPECT_EQ(read_through(game + "/dots/file.dat").contents, "inside");
    EXPECT_EQ(read_through(game + "/./inside//file.dat").contents, "inside");

    // A loop ends with an error, not a hang.
    fs::create_symlink("loop-b", game + "/loop-a");
    fs::create_symlink("loop-a", game + "/loop-b");
    EXPECT_EQ(read_through(game + "/loop-a/file.dat").error.value(), ELOOP);
}

// A folder that others may write could hold a link any of them made or
// renamed there, whoever owns the link now; a sticky one could not.
TEST_F(confined_folders, a_link_in_a_folder_others_may_write_is_refused_unless_the_folder_is_sticky) {
    const std::string shared = root.make_folder("game/shared");
    fs::create_directory_symlink(elsewhere, shared + "/link");
    const platform::confinement confined({game});
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const read_result refused = read_through(shared + "/link/file.dat");
    EXPECT_EQ(refused.error, platform::confinement_error::untrusted_link) << refused.error.message();
    EXPECT_TRUE(platform::is_refusal(refused.error));

    // Nor is anything written there: the result's folder is never reached.
    platform::replacing_file out;
    boost::system::error_code error;
    EXPECT_FALSE(out.open(shared + "/link/new.dat", platform::default_file_mode, error));
    EXPECT_EQ(error, platform::confinement_error::untrusted_link);
    EXPECT_FALSE(fs::exists(elsewhere + "/new.dat"));

    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    EXPECT_EQ(read_through(shared + "/link/file.dat").contents, "elsewhere");
}

TEST_F(confined_folders, a_link_of_another_user_is_refused) {
    if (::geteuid() != 0)
        SKIP_OR_FAIL_UNDER_CI() << "needs root, to give a link another owner";
    fs::create_directory_symlink(elsewhere, game + "/theirs");
    ASSERT_EQ(::lchown((game + "/theirs").c_str(), 65534, 65534), 0);
    fs::create_symlink(elsewhere + "/file.dat", game + "/their-file");
    ASSERT_EQ(::lchown((game + "/their-file").c_str(), 65534, 65534), 0);
    const platform::confinement confined({game});
    EXPECT_EQ(read_through(game + "/theirs/file.dat").error, platform::confinement_error::untrusted_link);
    EXPECT_EQ(read_through(game + "/their-file").error, platform::confinement_error::untrusted_link);
}

// A folder reached once is reused for the next files in it. Renamed away and
// replaced by a link meanwhile, it is still the folder written to: never the
// place the link names.
TEST_F(confined_folders, a_folder_swapped_for_a_link_after_it_was_reached_never_leads_outside) {
    ASSERT_EQ(::chmod(game.c_str(), 0777), 0);
    const std::string shared = root.make_folder("game/shared");
    const platform::confinement confined({game});
    const auto write = [](const std::string& path) {
        platform::replacing_file out;
        boost::system::error_code error;
        if (!out.open(path, platform::default_file_mode, error))
            return error;
        out.commit(error);
        return error;
    };
    EXPECT_FALSE(write(shared + "/first.dat"));
    fs::rename(shared, game + "/moved");
    fs::create_directory_symlink(elsewhere, shared);
    const boost::system::error_code second = write(shared + "/second.dat");
    EXPECT_FALSE(fs::exists(elsewhere + "/second.dat")) << second.message();
    EXPECT_TRUE(fs::exists(game + "/moved/first.dat"));
}

// Outside a confinement, and outside its folders (".." included), paths are
// the system's to resolve, as they always were.
TEST_F(confined_folders, the_rule_holds_only_below_the_folders_and_while_the_confinement_lives) {
    const std::string shared = root.make_folder("game/shared");
    fs::create_directory_symlink(elsewhere, shared + "/link");
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string outside = root.make_folder("outside");
    ASSERT_EQ(::chmod(outside.c_str(), 0777), 0);
    fs::create_directory_symlink(elsewhere, outside + "/link");
    {
        const platform::confinement confined({game});
        EXPECT_EQ(read_through(outside + "/link/file.dat").contents, "elsewhere");
        EXPECT_EQ(read_through(game + "/../outside/link/file.dat").contents, "elsewhere");
        EXPECT_EQ(read_through(shared + "/link/file.dat").error, platform::confinement_error::untrusted_link);
    }
    EXPECT_EQ(read_through(shared + "/link/file.dat").contents, "elsewhere");
}

}  // namespace
