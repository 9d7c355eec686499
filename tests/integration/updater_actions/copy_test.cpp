// The copy action of the real binary, run from a game laid out four folders
// deep: its files go to the temporary folder beside the game.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_process;

// "/nowhere/" is 9 characters, the 19 p's bring it to 28 and the next slash to 29, so the name is
// a 29-character prefix followed by the game name.
const std::string pipe_name = "/nowhere/" + std::string(19, 'p') + "/brennamor";

// Fields are built in declaration order, so root must stay first because documents, bin and temp
// all come from it. bin sits four folders below root (games/brennamor/bin/linux), and temp is
// games/temp, beside the brennamor folder.
struct copy_run : testing::Test {
    test_support::temp_folder root;
    std::string documents = root.make_folder("documents");
    std::string bin = root.make_folder("games/brennamor/bin/linux");
    // This is only a path: each test decides whether the folder exists, and one of them needs it
    // to be absent.
    std::string temp = root.path() + "/games/temp";

    // The updater is copied next to its two companion files so that the copy action finds them in
    // the folder of the binary it runs from.
    void SetUp() override {
        fs::copy_file(UPDATER_PATH, bin + "/brennamor_updater");
        root.make_file("games/brennamor/bin/linux/brennamor_launcher", "launcher");
        root.make_file("games/brennamor/bin/linux/libbugtrap.so", "crash reporter");
    }
    int run(const std::string& updater) const {
        // The arguments are the action, pipe name, documents folder and user name. HOME points at
        // the test folder, so the child's home lies inside it.
        return run_process({updater, "copy", pipe_name, documents, "tester", "disable_pipe"},
                           {"HOME=" + root.path()});
    }
    // Runs the copy placed in bin, the layout the action expects. The other overload takes any
    // path, which the short-path case needs.
    int run() const { return run(bin + "/brennamor_updater"); }
    // The log lies in documents/brennamor and carries the user name passed by run, here tester.
    std::string log() const { return read_file(documents + "/brennamor/brennamor_updater_tester.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

// A failed stat is recorded as a failure naming the path, and the zeroed struct is still returned
// so the caller's comparisons go on.
struct stat information(const std::string& path) {
    struct stat result {};
    EXPECT_EQ(::stat(path.c_str(), &result), 0) << path;
    return result;
}

TEST_F(copy_run, three_files_go_to_the_temporary_folder_and_an_identical_one_is_not_copied_again) {
    fs::create_directory(temp);
    EXPECT_EQ(run(), 0) << log();
    EXPECT_TRUE(logged("m_state=19"));
    EXPECT_EQ(read_file(temp + "/brennamor_launcher"), "launcher");
    EXPECT_EQ(read_file(temp + "/libbugtrap.so"), "crash reporter");
    EXPECT_EQ(read_file(temp + "/brennamor_updater"), read_file(bin + "/brennamor_updater"));
    // Comparing st_mode checks that the permission bits, execute bits included, came across along
    // with the contents.
    EXPECT_EQ(information(temp + "/brennamor_updater").st_mode, information(bin + "/brennamor_updater").st_mode);
    EXPECT_FALSE(fs::exists(temp + "/apatch"));
    // There must be exactly three entries: the launcher, the crash reporter and the updater, with
    // no apatch yet because none was in bin.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 3);

    // The same file again is left as it is; a changed one (and apatch, now there) is copied.
    const struct stat before = information(temp + "/brennamor_updater");
    // Only the launcher's contents change; the updater in bin stays byte for byte equal to its
    // earlier copy.
    root.make_file("games/brennamor/bin/linux/brennamor_launcher", "launcher 2");
    root.make_file("games/brennamor/bin/linux/apatch", "patcher");
    EXPECT_EQ(run(), 0) << log();
    const struct stat after = information(temp + "/brennamor_updater");
    // The same inode and the same modification time, down to the nanosecond, show the identical
    // file was neither rewritten nor replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(temp + "/brennamor_launcher"), "launcher 2");
    EXPECT_EQ(read_file(temp + "/apatch"), "patcher");
}

TEST_F(copy_run, a_missing_file_and_a_short_path_fail_at_once) {
    fs::create_directory(temp);
    fs::remove(bin + "/libbugtrap.so");
    // Exit code 3 marks a failed action, and the log names the first file that could not be
    // copied.
    EXPECT_EQ(run(), 3);
    EXPECT_TRUE(logged("copy:: !copy_file( ... libbugtrap.so"));
    // The trailing CR LF makes the match exact, so a state such as 15 or 19 would not satisfy it.
    EXPECT_TRUE(logged("m_state=1\r\n"));
    EXPECT_EQ(read_file(temp + "/brennamor_launcher"), "launcher");  // what was copied stays

    // /tmp/NAME has two "/" where four are needed.
    std::string short_path = "/tmp/brennamor-updater-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so it needs the string's writable buffer. It also
    // creates the file, which is why the copy below must overwrite it.
    const int fd = ::mkstemp(short_path.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    fs::copy_file(UPDATER_PATH, short_path, fs::copy_options::overwrite_existing);
    // owner_all makes the copy executable, whatever mode it ended up with.
    fs::permissions(short_path, fs::perms::owner_all);
    EXPECT_EQ(run(short_path), 3);
    // The file is removed before the log check so that it leaves /tmp whatever that check finds.
    fs::remove(short_path);
    EXPECT_TRUE(logged("copy:: counter != 4"));
}

// The one slow test of copying: 64 attempts 100 ms apart.
TEST_F(copy_run, a_destination_that_cannot_be_written_fails_after_64_attempts) {
    // No create_directory here, so every write into temp fails and the action keeps retrying until
    // it gives up.
    EXPECT_EQ(run(), 3);  // the temporary folder is not there
    const std::string text = log();
    // The first two and the last two attempts must appear in the log, each naming the full
    // destination path.
    for (const int attempt : {1, 2, 63, 64})
        EXPECT_NE(text.find("attempt " + std::to_string(attempt) + " of 64 to write " + temp + "/brennamor_launcher"),
                  std::string::npos)
            << attempt;
    // No 65th attempt, so 64 is the limit.
    EXPECT_EQ(text.find("attempt 65"), std::string::npos);
    EXPECT_NE(text.find("copy:: !copy_file( ... brennamor_launcher"), std::string::npos);
    // The action never creates the destination folder itself.
    EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
