// Journaled file transactions: staging, commit, rollback, moves across file
// systems, refused moves, and recovery of what a dead process left.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/file_transaction.h"
#include "quelno/platform/run_folder.h"
#include "tests/support/file_tree.h"
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using quelno::platform::file_transaction;
using quelno::platform::recover_file_transactions;
using quelno::platform::transaction_step;
using test_support::read_file;
using test_support::temp_folder;
using test_support::tree_of;

// A run folder of ours, as an installation stages its files in.
std::string made_run_folder(quelno::platform::run_folder& folder, const std::string& parent) {
    boost::system::error_code error;
    EXPECT_TRUE(folder.create(parent, error)) << error.message();
    return folder.path();
}

struct file_transaction_test : testing::Test {
    temp_folder root;
    std::string game = root.make_folder("game");
    quelno::platform::run_folder run;
    std::string staging = made_run_folder(run, root.path());
    boost::system::error_code error;

    void SetUp() override {
        root.make_file("game/a.txt", "old a");
        std::ofstream(staging + "/a.txt") << "new a";
        std::ofstream(staging + "/b.txt") << "new b";
    }
    bool stage_both(file_transaction& transaction) {
        return transaction.start(game, error) && transaction.move(staging + "/a.txt", game + "/a.txt", error) &&
               transaction.move(staging + "/b.txt", game + "/b.txt", error);
    }
    // Runs the transaction in a child that dies at the n-th fault point.
    void run_child_dying_at(int point, bool commit) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int left;
            left = point;
            quelno::platform::set_transaction_fault_hook([](transaction_step) {
                if (--left == 0)
                    ::_exit(0);
            });
            file_transaction transaction;
            if (stage_both(transaction) && commit)
                transaction.commit(error);
            ::_exit(1);  // not reached when the point was
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "point " << point << " never reached";
    }
    const std::map<std::string, std::string> old_game{{"a.txt", "old a"}};
    const std::map<std::string, std::string> new_game{{"a.txt", "new a"}, {"b.txt", "new b"}};
};

TEST_F(file_transaction_test, staged_moves_show_only_at_commit) {
    file_transaction transaction;
    ASSERT_TRUE(stage_both(transaction)) << error.message();
    EXPECT_EQ(read_file(game + "/a.txt"), "old a");
    EXPECT_FALSE(fs::exists(game + "/b.txt"));
    ASSERT_TRUE(transaction.commit(error)) << error.message();
    EXPECT_FALSE(transaction.is_open());
    EXPECT_EQ(tree_of(game), new_game);
    EXPECT_TRUE(fs::is_empty(staging));
}

TEST_F(file_transaction_test, rollback_puts_every_source_back) {
    file_transaction transaction;
    ASSERT_TRUE(stage_both(transaction)) << error.message();
    ASSERT_TRUE(transaction.rollback(error)) << error.message();
    EXPECT_EQ(tree_of(game), old_game);
    EXPECT_EQ(read_file(staging + "/b.txt"), "new b");
    // A transaction dropped while open rolls back too.
    {
        file_transaction dropped;
        ASSERT_TRUE(stage_both(dropped));
    }
    EXPECT_EQ(tree_of(game), old_game);
    EXPECT_EQ(read_file(staging + "/a.txt"), "new a");
}

TEST_F(file_transaction_test, a_source_on_another_file_system_is_copied_and_removed_at_commit) {
    if (!fs::is_directory("/dev/shm"))
        SKIP_OR_FAIL_UNDER_CI() << "no second file system at /dev/shm";
    const std::string shm = "/dev/shm/brennamor-transaction-" + std::to_string(::getpid());
    fs::create_directories(shm);
    std::ofstream(shm + "/c.txt") << "new c";
    std::ofstream(shm + "/d.txt") << "new d";
    file_transaction transaction;
    ASSERT_TRUE(transaction.start(game, error));
    ASSERT_TRUE(transaction.move(shm + "/c.txt", game + "/c.txt", error)) << error.message();
    ASSERT_TRUE(transaction.commit(error));
    EXPECT_EQ(read_file(game + "/c.txt"), "new c");
    EXPECT_FALSE(fs::exists(shm + "/c.txt"));

    ASSERT_TRUE(transaction.start(game, error));
    ASSERT_TRUE(transaction.move(shm + "/d.txt", game + "/d.txt", error));
    ASSERT_TRUE(transaction.rollback(error));
    EXPECT_EQ(read_file(shm + "/d.txt"), "new d");
    EXPECT_FALSE(fs::exists(game + "/d.txt"));
    EXPECT_EQ(tree_of(game).size(), 2u);  // a.txt and c.txt, no staged copy left
    fs::remove_all(shm);
}

TEST_F(file_transaction_test, moves_that_cannot_be_staged_are_refused_and_leave_nothing) {
    file_transaction transaction;
    ASSERT_TRUE(transaction.start(game, error));
    EXPECT_FALSE(transaction.move(staging + "/missing", game + "/x", error));
    EXPECT_FALSE(transaction.move(staging, game + "/x", error));  // a folder
    EXPECT_FALSE(transaction.move(staging + "/a.txt", game + "/no-folder/a.txt", error));
    root.make_folder("game/sub");
    EXPECT_FALSE(transaction.move(staging + "/a.txt", game + "/sub", error));
    ASSERT_TRUE(transaction.move(staging + "/a.txt", game + "/moved.txt", error));
    // Not there until commit, so it cannot move on.
    EXPECT_FALSE(transaction.move(game + "/moved.txt", game + "/again.txt", error));
    ASSERT_TRUE(transaction.commit(error));
    EXPECT_EQ(read_file(game + "/moved.txt"), "new a");
    EXPECT_EQ(read_file(staging + "/b.txt"), "new b");
}

TEST_F(file_transaction_test, recovery_undoes_a_transaction_that_never_committed) {
    // Fault points: the magic (2: before and in the middle of the write), each
    // move's record (2) and rename (1), then the commit record (2). Dying at the
    // 9th: both moves staged, nothing decided.
    run_child_dying_at(9, true);
    EXPECT_FALSE(fs::exists(staging + "/a.txt"));
    const auto result = recover_file_transactions(game);
    EXPECT_EQ(result.undone, 1u);
    EXPECT_EQ(result.moves, 2u);
    EXPECT_EQ(result.failed, 0u);
    EXPECT_EQ(tree_of(game), old_game);
    EXPECT_EQ(read_file(staging + "/a.txt"), "new a");
}

TEST_F(file_transaction_test, recovery_finishes_a_commit_that_was_under_way) {
    // The 11th point is the first rename onto a target, after the commit record.
    run_child_dying_at(11, true);
    EXPECT_EQ(read_file(game + "/a.txt"), "old a");
    const auto result = recover_file_transactions(game);
    EXPECT_EQ(result.finished, 1u);
    EXPECT_EQ(tree_of(game), new_game);
    EXPECT_TRUE(fs::is_empty(staging));
    // Nothing left to settle the second time.
    const auto again = recover_file_transactions(game);
    EXPECT_EQ(again.finished + again.undone + again.failed, 0u);
}

TEST_F(file_transaction_test, without_a_fault_hook_the_journal_still_lets_recovery_undo_a_dead_process) {
    // The journal's ordinary write path, with no test hook splitting records.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        file_transaction transaction;
        ::_exit(stage_both(transaction) ? 0 : 1);  // dies with both moves staged, nothing decided
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto result = recover_file_transactions(game);
    EXPECT_EQ(result.undone, 1u);
    EXPECT_EQ(result.moves, 2u);
    EXPECT_EQ(tree_of(game), old_game);
    EXPECT_EQ(read_file(staging + "/b.txt"), "new b");
}

// The run died and its run folder went after it (removed on the way out, or
// TEMP emptied by a restart): the staged files have nowhere to go back to.
// Undoing removes them, and finishing a commit needs no source; before, such
// a journal was refused at every start and its staged files stayed.
TEST_F(file_transaction_test, recovery_settles_a_journal_whose_run_folder_is_gone) {
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit under way" : "never committed");
        quelno::platform::run_folder dying;
        const std::string folder = made_run_folder(dying, root.path());
        std::ofstream(folder + "/a.txt") << "new a";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int left;
            left = commit ? 11 : 9;  // the first rename onto a target; the commit record half written
            quelno::platform::set_transaction_fault_hook([](transaction_step) {
                if (--left == 0)
                    ::_exit(0);
            });
            file_transaction transaction;
            if (transaction.start(game, error) && transaction.move(folder + "/a.txt", game + "/a.txt", error) &&
                transaction.move(staging + "/b.txt", game + "/b.txt", error))
                transaction.commit(error);
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        dying.remove();
        ASSERT_FALSE(fs::exists(folder));

        const auto result = recover_file_transactions(game);
        EXPECT_TRUE(result.refused.empty()) << result.refused.front().second;
        EXPECT_EQ(result.failed, 0u);
        EXPECT_EQ(result.finished, commit ? 1u : 0u);
        EXPECT_EQ(result.undone, commit ? 0u : 1u);
        EXPECT_EQ(tree_of(game), commit ? new_game : old_game);
        EXPECT_FALSE(fs::exists(folder)) << "a file was put back where the run folder was";
        // The move whose source is still there went back (or on) as ever.
        EXPECT_EQ(fs::exists(staging + "/b.txt"), !commit);
        std::ofstream(staging + "/b.txt") << "new b";
        std::ofstream(game + "/a.txt") << "old a";
        fs::remove(game + "/b.txt");
    }
}

TEST_F(file_transaction_test, recovery_leaves_a_running_transaction_alone) {
    file_transaction transaction;
    ASSERT_TRUE(stage_both(transaction));
    const auto result = recover_file_transactions(game);
    EXPECT_EQ(result.busy, 1u);
    EXPECT_EQ(result.undone, 0u);
    ASSERT_TRUE(transaction.commit(error));
    EXPECT_EQ(tree_of(game), new_game);
}

TEST_F(file_transaction_test, a_link_is_never_moved_and_a_replacing_file_takes_the_replaced_files_bits) {
    const std::string outside = root.make_file("outside.txt", "someone else's");
    fs::create_symlink(outside, staging + "/link");
    file_transaction transaction;
    ASSERT_TRUE(transaction.start(game, error));
    EXPECT_FALSE(transaction.move(staging + "/link", game + "/a.txt", error));
    EXPECT_EQ(error.value(), ELOOP);

    // a.txt is a program in the game (0755); its new version comes as 0600.
    fs::permissions(game + "/a.txt", fs::perms(0755));
    fs::permissions(staging + "/a.txt", fs::perms(0600));
    fs::permissions(staging + "/b.txt", fs::perms(0640));
    ASSERT_TRUE(transaction.move(staging + "/a.txt", game + "/a.txt", error));
    ASSERT_TRUE(transaction.move(staging + "/b.txt", game + "/b.txt", error));
    ASSERT_TRUE(transaction.commit(error)) << error.message();
    EXPECT_EQ(tree_of(game), new_game);
    EXPECT_EQ(fs::status(game + "/a.txt").permissions() & fs::perms::mask, fs::perms(0755));
    // Nothing replaced: the new file keeps its own bits.
    EXPECT_EQ(fs::status(game + "/b.txt").permissions() & fs::perms::mask, fs::perms(0640));
    EXPECT_TRUE(fs::is_symlink(staging + "/link"));
}

TEST_F(file_transaction_test, recovery_obeys_only_journals_we_alone_wrote_that_move_files_where_we_may) {
    // A transaction from `from` that dies with both moves staged, left for recovery.
    const auto die_staged = [&](const std::string& from) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            file_transaction transaction;
            const bool staged = transaction.start(game, error) &&
                                transaction.move(from + "/a.txt", game + "/a.txt", error) &&
                                transaction.move(from + "/b.txt", game + "/b.txt", error);
            ::_exit(staged ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    const std::string journals = game + "/" + quelno::platform::transaction_journal_folder;
    const auto journal_file = [&] {
        for (const auto& entry : fs::directory_iterator(journals))
            return entry.path().string();
        return std::string();
    };
    const auto expect_left_alone = [&](const std::string& why, const std::string& reason) {
        const auto staged_game = tree_of(game);
        const auto result = recover_file_transactions(game);
        EXPECT_EQ(result.undone + result.finished, 0u) << why;
        ASSERT_EQ(result.refused.size(), 1u) << why;
        EXPECT_NE(result.refused[0].second.find(reason), std::string::npos) << why << ": " << result.refused[0].second;
        EXPECT_EQ(tree_of(game), staged_game) << why;
    };

    die_staged(staging);
    fs::permissions(journal_file(), fs::perms(0666));
    expect_left_alone("a journal others may write", "not a file of ours");
    fs::permissions(journal_file(), fs::perms(0600));
    fs::permissions(journals, fs::perms(0777));
    expect_left_alone("a journal folder others may write", "folder is not ours alone");
    fs::permissions(journals, fs::perms(0700));
    EXPECT_EQ(recover_file_transactions(game).undone, 1u);
    EXPECT_EQ(tree_of(game), old_game);

    // Staged from a folder that is neither the game's nor a run folder of ours.
    const std::string plain = root.make_folder("plain");
    std::ofstream(plain + "/a.txt") << "new a";
    std::ofstream(plain + "/b.txt") << "new b";
    die_staged(plain);
    expect_left_alone("moves from elsewhere", "outside the game's folder");
    EXPECT_TRUE(fs::is_empty(plain));
}

}  // namespace
