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
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using quelno::platform::file_transaction;
using quelno::platform::recover_file_transactions;
using quelno::platform::transaction_step;
using test_support::read_file;
using test_support::temp_folder;

std::map<std::string, std::string> tree_of(const std::string& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        tree[fs::relative(entry.path(), folder).string()] =
            entry.is_regular_file() ? read_file(entry.path().string()) : "<folder>";
    return tree;
}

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
        GTEST_SKIP() << "no second file system at /dev/shm";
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

TEST_F(file_transaction_test, recovery_leaves_a_running_transaction_alone) {
    file_transaction transaction;
    ASSERT_TRUE(stage_both(transaction));
    const auto result = recover_file_transactions(game);
    EXPECT_EQ(result.busy, 1u);
    EXPECT_EQ(result.undone, 0u);
    ASSERT_TRUE(transaction.commit(error));
    EXPECT_EQ(tree_of(game), new_game);
}

}  // namespace
