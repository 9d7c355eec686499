// A game folder that other users may write (a shared install, a family
// computer), through the real binary run as root, the other user nobody:
// links they plant on the way to the files an update writes, moves, patches
// or checks; a file of the game with a second hard link elsewhere; and the
// unfinished results that a killed run leaves in the game.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/install_safety/safety_support.h"
#include "tests/support/demo_install.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;
using install_safety_support::as_other_user;
using install_safety_support::assert_line;
using install_safety_support::mode_of;
using install_safety_support::owner_of;
using test_support::read_file;

constexpr const char* not_followed = "could have been made or changed by another user, and is not followed";

class hostile_game : public test_support::demo_install {
protected:
    std::string bpatch = test_support::built_program("tools/bpatch/bpatch");
    // Files of the system's, outside the game: root's, in a folder of root's.
    std::string system = root.make_folder("system");

    void SetUp() override {
        demo_install::SetUp();
        if (const std::string why = install_safety_support::other_user_unavailable(); !why.empty())
            SKIP_OR_FAIL_UNDER_CI() << why;
        // The other user reaches the game through ours, and may write in it.
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(game.c_str(), 0777), 0);
        write(system + "/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
        write(system + "/secret", std::string(4096, 's'), 0640);
    }

    static void write(const std::string& path, const std::string& contents, mode_t mode) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    // The other user plants a link at name in the game folder.
    void plant(const std::string& name, const std::string& target) {
        ASSERT_EQ(as_other_user("ln -s \"$1\" \"$2\"", {target, game + "/" + name}), 0);
        ASSERT_TRUE(fs::is_symlink(game + "/" + name));
        ASSERT_EQ(owner_of(game + "/" + name), install_safety_support::other_uid);
    }

    std::string patch(const std::string& kind, const std::string& old_contents, const std::string& new_contents) {
        return install_safety_support::make_patch(root, bpatch, kind, old_contents, new_contents);
    }

    // The files of the game whose names hold the unfinished-result marker.
    std::vector<std::string> partial_files() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(game))
            if (entry.path().filename().string().find(".partial-") != std::string::npos)
                found.push_back(entry.path().string());
        return found;
    }

    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    std::map<std::string, std::string> system_tree() const { return test_support::game_tree(system); }
};

// A folder link planted inside the game leads outside it: an extract through
// it, or a move into it, would create or replace a file of the system's.
// Neither happens, the run fails saying why, and a transaction rolls back.
TEST_F(hostile_game, a_folder_link_another_user_planted_is_not_followed_by_extracts_or_moves) {
    plant("maps", system);
    const auto before = system_tree();
    struct script_case {
        const char* what;
        std::string script;
    };
    const std::string engine = read_file(game + "/bin/engine");
    const script_case cases[] = {
        {"extract", "extract( \"direct.cfg\", \"{app}/maps/direct.cfg\" )\r\n"},
        {"move_transacted", "extract( \"passwd\", \"{tmp}/passwd\" )\r\n"
                            "extract( \"kept.txt\", \"{tmp}/kept.txt\" )\r\n"
                            "start_transaction( \"update\" )\r\n"
                            "move_transacted( \"update\", \"{tmp}/kept.txt\", \"{app}/kept.txt\" )\r\n"
                            "move_transacted( \"update\", \"{tmp}/passwd\", \"{app}/maps/passwd\" )\r\n"
                            "commit_transaction( \"update\" )\r\n"},
        {"patch", "extract( \"p\", \"{tmp}/p\" )\r\n"
                  "patch( \"bspatch\", \"{app}/bin/engine\", \"{tmp}/p\", \"{app}/maps/engine\" )\r\n" +
                      assert_line("{app}/maps/engine", engine + "more")},
    };
    for (const script_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(documents + "/brennamor/brennamor_updater_ann.log");
        const std::string package = make_package(c.script, {{"direct.cfg", "planted\n"},
                                                            {"passwd", "attacker::0:0::/:/bin/sh\n"},
                                                            {"kept.txt", "rolled back\n"},
                                                            {"p", patch("bspatch", engine, engine + "more")}});
        EXPECT_NE(install_alone(package), 0) << log();
        EXPECT_TRUE(system_tree() == before) << test_support::tree_names(system_tree());
        EXPECT_TRUE(logged(not_followed)) << log();
        EXPECT_FALSE(fs::exists(game + "/kept.txt")) << "the transaction was not rolled back";
        EXPECT_TRUE(partial_files().empty());
    }
}

// Players move a game's data to another disk and link it back: a link that
// only root could have made, in a folder only root may write, still leads
// the update there.
TEST_F(hostile_game, a_link_of_ours_in_a_folder_no_one_else_may_write_is_followed) {
    ASSERT_EQ(::chmod(game.c_str(), 0755), 0);
    const std::string other_disk = root.make_folder("other-disk/maps");
    write(other_disk + "/level.dat", "old level\n", 0644);
    fs::create_directory_symlink(other_disk, game + "/maps");
    const std::string package = make_package("extract( \"new.dat\", \"{app}/maps/new.dat\" )\r\n"
                                             "extract( \"level.dat\", \"{tmp}/level.dat\" )\r\n"
                                             "start_transaction( \"update\" )\r\n"
                                             "move_transacted( \"update\", \"{tmp}/level.dat\", \"{app}/maps/level.dat\" )\r\n"
                                             "commit_transaction( \"update\" )\r\n" +
                                                 assert_line("{app}/maps/level.dat", "new level\n"),
                                             {{"new.dat", "new\n"}, {"level.dat", "new level\n"}});
    EXPECT_EQ(install_alone(package), 0) << log();
    EXPECT_EQ(read_file(other_disk + "/new.dat"), "new\n");
    EXPECT_EQ(read_file(other_disk + "/level.dat"), "new level\n");
    EXPECT_TRUE(fs::is_symlink(game + "/maps"));

    // The same link in a game folder that others may write could have been put there by them.
    ASSERT_EQ(::chmod(game.c_str(), 0777), 0);
    EXPECT_NE(install_alone(make_package("extract( \"new.dat\", \"{app}/maps/again.dat\" )\r\n", {{"new.dat", "x"}})),
              0);
    EXPECT_FALSE(fs::exists(other_disk + "/again.dat"));
    EXPECT_TRUE(logged(not_followed)) << log();
}

// A link planted in place of a game file leads to a file of root's that the
// other user may not read. Patched in place, its bytes would come back into
// the game as a patch result they may read; checked, its size and sum would
// say something of it. Every patch kind and the check refuse the link.
TEST_F(hostile_game, a_file_link_another_user_planted_is_neither_patched_nor_checked) {
    const std::string secret = read_file(system + "/secret");
    struct kind_case {
        const char* script_kind;
        const char* maker_kind;
        const char* ratio;
    };
    const kind_case kinds[] = {{"bspatch", "bspatch", ""}, {"rbspatch", "rbspatch", ", 0.5"}, {"mspatch", "apatch", ""}};
    plant("data.bin", system + "/secret");
    const auto before = system_tree();
    for (const kind_case& kind : kinds) {
        SCOPED_TRACE(kind.script_kind);
        fs::remove(documents + "/brennamor/brennamor_updater_ann.log");
        const std::string result = secret.substr(0, 2048) + "public";
        const std::string script = "extract( \"p\", \"{tmp}/p\" )\r\n"
                                   "patch( \"" + std::string(kind.script_kind) +
                                   "\", \"{app}/data.bin\", \"{tmp}/p\", \"{app}/data.bin\"" + kind.ratio + " )\r\n" +
                                   assert_line("{app}/data.bin", result);
        EXPECT_NE(install_alone(make_package(script, {{"p", patch(kind.maker_kind, secret, result)}})), 0);
        EXPECT_TRUE(fs::is_symlink(game + "/data.bin")) << "the link was replaced by a patch result";
        EXPECT_TRUE(partial_files().empty());
        EXPECT_TRUE(system_tree() == before) << test_support::tree_names(system_tree());
        EXPECT_TRUE(logged(not_followed)) << log();
    }
    fs::remove(documents + "/brennamor/brennamor_updater_ann.log");
    EXPECT_NE(install_alone(make_package(assert_line("{app}/data.bin", secret), {})), 0);
    EXPECT_TRUE(logged(std::string("cannot open source file ") + game + "/data.bin: a symbolic link")) << log();
}

// The thread of pid stopped at the entry of a call that sets bits, as strace
// holds it when it delays that call: chmod, fchmod or fchmodat.
bool stopped_in_mode_change(pid_t pid) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string call = read_file(task.path().string() + "/syscall");
        const std::string stat = read_file(task.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        const bool traced = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 't';
        const std::string number = call.substr(0, call.find(' '));
        if (traced && (number == "90" || number == "91" || number == "268"))
            return true;
    }
    return false;
}

// The bits of a replaced file pass to its replacement just before the
// replacement takes its place. The replacement is staged in the game folder,
// where the other user may swap it for a link to a file of root's between the
// look at it and the change of its bits; strace holds every change of bits
// for a second, so that the swap lands in that gap every time. The bits are
// changed through the staged file's own descriptor: root's file keeps its own.
TEST_F(hostile_game, the_bits_of_a_replaced_file_never_reach_a_link_swapped_in_for_its_replacement) {
#if !defined(__x86_64__)
    SKIP_OR_FAIL_UNDER_CI() << "reads x86-64 system call numbers";
#endif
    if (::access("/usr/bin/strace", X_OK) != 0)
        SKIP_OR_FAIL_UNDER_CI() << "needs /usr/bin/strace";
    const std::string victim = system + "/shadow";
    write(victim, "root:secret\n", 0600);
    // The other user's own file in the game, open to all: its bits are what the update hands on.
    ASSERT_EQ(as_other_user("printf 'old' > \"$1\" && chmod 666 \"$1\"", {game + "/settings.cfg"}), 0);
    const std::string package = make_package("extract( \"settings.cfg\", \"{tmp}/settings.cfg\" )\r\n"
                                             "start_transaction( \"update\" )\r\n"
                                             "move_transacted( \"update\", \"{tmp}/settings.cfg\", \"{app}/settings.cfg\" )\r\n"
                                             "commit_transaction( \"update\" )\r\n",
                                             {{"settings.cfg", "new"}});
    std::vector<std::string> arguments = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                          "trace=chmod,fchmod,fchmodat", "-e",
                                          "inject=chmod,fchmod,fchmodat:delay_enter=1000000", "--", updater(),
                                          "install", "/tmp/no-launcher-0123456789a/brennamor"};
    const std::vector<std::string> rest = install_arguments(package);
    arguments.insert(arguments.end(), rest.begin() + 1, rest.end());
    arguments.push_back("disable_pipe");
    std::string error;
    const pid_t tracer = launcher::spawn_process(arguments, {}, true, error);
    ASSERT_GT(tracer, 0) << error;

    // Once the replacement is staged and a change of bits is held, the swap.
    bool swapped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(tracer, &status, WNOHANG) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the updater did not finish";
        std::string staged;
        for (const auto& entry : fs::directory_iterator(game))
            if (entry.path().filename().string().rfind(".brennamor-staged-", 0) == 0)
                staged = entry.path().string();
        const std::string children = read_file("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                                               "/children");
        const pid_t traced = children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
        if (!swapped && !staged.empty() && traced > 0 && stopped_in_mode_change(traced)) {
            ASSERT_EQ(as_other_user("mv \"$1\" \"$1.stash\" && ln -s \"$2\" \"$1\"", {staged, victim}), 0);
            swapped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(swapped) << "no change of bits was seen after the staging";
    EXPECT_EQ(mode_of(victim), 0600u) << std::oct << mode_of(victim);
    EXPECT_EQ(owner_of(victim), 0u);
    EXPECT_EQ(read_file(victim), "root:secret\n");
}

// A game file with a second hard link elsewhere (one that another user made,
// say, to a file they want rewritten): an extract replaces the game's name
// with a new file and leaves the other name's bytes and bits as they were.
// The game's file keeps its own bits.
TEST_F(hostile_game, an_extract_over_a_file_with_another_hard_link_replaces_it_and_leaves_the_other) {
    write(game + "/settings.cfg", "old settings\n", 0600);
    const std::string elsewhere = system + "/linked.cfg";
    ASSERT_EQ(::link((game + "/settings.cfg").c_str(), elsewhere.c_str()), 0);
    EXPECT_EQ(install_alone(make_package("extract( \"settings.cfg\", \"{app}/settings.cfg\" )\r\n",
                                         {{"settings.cfg", "new settings\n"}})),
              0)
        << log();
    EXPECT_EQ(read_file(game + "/settings.cfg"), "new settings\n");
    EXPECT_EQ(mode_of(game + "/settings.cfg"), 0600u);
    EXPECT_EQ(read_file(elsewhere), "old settings\n");
    EXPECT_EQ(mode_of(elsewhere), 0600u);
    EXPECT_TRUE(partial_files().empty());
}

// A run killed in the middle of a patch in place leaves its unfinished
// result beside the target. The next start for the game removes such files
// of ours that no live run holds, and only those: not another user's, not a
// file that merely looks alike.
TEST_F(hostile_game, the_next_start_removes_the_unfinished_results_killed_runs_left) {
    write(game + "/bin/engine.partial-Ab12Cd", "half a result", 0644);
    write(game + "/data/level.dat.partial-x9Y8z7", "half a level", 0600);
    write(game + "/theirs.partial-Qw3Er4", "another user's", 0644);
    ASSERT_EQ(::chown((game + "/theirs.partial-Qw3Er4").c_str(), install_safety_support::other_uid, 0), 0);
    write(game + "/notes.partial-draft", "a file of the game", 0644);
    const std::string package = make_package("cmd( \"touch \\\"{app}/installed\\\"\" )\r\n", {});
    EXPECT_EQ(install_alone(package), 0) << log();
    EXPECT_TRUE(fs::exists(game + "/installed"));
    EXPECT_FALSE(fs::exists(game + "/bin/engine.partial-Ab12Cd"));
    EXPECT_FALSE(fs::exists(game + "/data/level.dat.partial-x9Y8z7"));
    EXPECT_TRUE(fs::exists(game + "/theirs.partial-Qw3Er4"));
    EXPECT_TRUE(fs::exists(game + "/notes.partial-draft"));
    EXPECT_TRUE(logged("removed 2 unfinished files that killed runs left in " + game)) << log();
}

}  // namespace
