// The journaled file transaction on Windows: all-or-nothing moves, recovery of
// what a killed process left, and a transaction killed (TerminateProcess from
// this process) at each of its steps, which recovery then settles whole.

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quelno/platform/file_transaction.h"
#include "test_folder.h"

namespace {

using namespace quelno::platform;
using windows_tests::test_folder;
namespace fs = std::filesystem;

// An absent file reads as "(missing)", so a failed comparison shows it was absent rather than
// empty.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "(missing)";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string utf8(const fs::path& path) {
    // Forward slashes and UTF-8 bytes, copied into the std::string that the transaction calls
    // take.
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// Two files replaced and one added, from a "new" folder beside them.
void prepare_game(const fs::path& game) {
    fs::create_directories(game / "new");
    write_text(game / "a.txt", "old a");
    write_text(game / "b.txt", "old b");
    write_text(game / "new" / "a.txt", "new a");
    write_text(game / "new" / "b.txt", "new b");
    write_text(game / "new" / "c.txt", "new c");
}

bool run_update(const fs::path& game, boost::system::error_code& error) {
    // The && chain stops at the first failed step, leaving commit uncalled and error holding that
    // step's cause.
    file_transaction transaction;
    return transaction.start(utf8(game), error) && transaction.move(utf8(game / "new/a.txt"), utf8(game / "a.txt"), error) &&
           transaction.move(utf8(game / "new/b.txt"), utf8(game / "b.txt"), error) &&
           transaction.move(utf8(game / "new/c.txt"), utf8(game / "c.txt"), error) && transaction.commit(error);
}

// The game as it was or as the update makes it, and nothing in between.
void expect_old_or_new(const fs::path& game, const std::string& when) {
    // The content of a.txt alone decides which state to expect; every other file must then agree
    // with it.
    const bool is_new = read_text(game / "a.txt") == "new a";
    if (is_new) {
        EXPECT_EQ(read_text(game / "b.txt"), "new b") << when;
        EXPECT_EQ(read_text(game / "c.txt"), "new c") << when;
        // In the new state the sources must have been moved out of "new", not copied.
        EXPECT_FALSE(fs::exists(game / "new" / "a.txt")) << when;
    } else {
        EXPECT_EQ(read_text(game / "a.txt"), "old a") << when;
        EXPECT_EQ(read_text(game / "b.txt"), "old b") << when;
        EXPECT_FALSE(fs::exists(game / "c.txt")) << when;
        EXPECT_EQ(read_text(game / "new" / "a.txt"), "new a") << when;
        EXPECT_EQ(read_text(game / "new" / "c.txt"), "new c") << when;
    }
    // No staged file and no journal stay behind.
    for (const auto& entry : fs::directory_iterator(game))
        EXPECT_EQ(entry.path().filename().string().rfind(".brennamor", 0), std::string::npos)
            << when << ": " << entry.path().string();
}

TEST(windows_file_transaction, a_commit_puts_every_file_in_place_and_a_rollback_puts_every_source_back) {
    test_folder folder;
    prepare_game(folder.path());
    boost::system::error_code error;
    {
        file_transaction transaction;
        // An empty name starts the transaction on the test folder itself.
        ASSERT_TRUE(transaction.start(folder.utf8(L""), error)) << error.message();
        ASSERT_TRUE(transaction.move(folder.utf8(L"new/a.txt"), folder.utf8(L"a.txt"), error)) << error.message();
        ASSERT_TRUE(transaction.move(folder.utf8(L"new/c.txt"), folder.utf8(L"c.txt"), error));
        // Staged, not yet in place.
        EXPECT_EQ(read_text(folder.path() / "a.txt"), "old a");
        // The added file does not exist either until commit.
        EXPECT_FALSE(fs::exists(folder.path() / "c.txt"));
        ASSERT_TRUE(transaction.rollback(error));
    }
    // Rollback returns each staged source to its place under "new".
    EXPECT_EQ(read_text(folder.path() / "new" / "a.txt"), "new a");
    EXPECT_EQ(read_text(folder.path() / "new" / "c.txt"), "new c");
    expect_old_or_new(folder.path(), "after a rollback");
    ASSERT_TRUE(run_update(folder.path(), error)) << error.message();
    EXPECT_EQ(read_text(folder.path() / "a.txt"), "new a");
    expect_old_or_new(folder.path(), "after a commit");
    // A completed commit leaves no journal folder behind.
    EXPECT_FALSE(fs::exists(folder.path() / transaction_journal_folder));
}

TEST(windows_file_transaction, a_folder_or_a_missing_source_is_refused_and_changes_nothing) {
    test_folder folder;
    prepare_game(folder.path());
    boost::system::error_code error;
    file_transaction transaction;
    ASSERT_TRUE(transaction.start(folder.utf8(L""), error));
    // A folder as the source, a missing source, and a destination in a missing folder are each
    // refused.
    EXPECT_FALSE(transaction.move(folder.utf8(L"new"), folder.utf8(L"moved"), error));
    EXPECT_FALSE(transaction.move(folder.utf8(L"new/none.txt"), folder.utf8(L"a.txt"), error));
    EXPECT_FALSE(transaction.move(folder.utf8(L"new/a.txt"), folder.utf8(L"no/such/folder/a.txt"), error));
    // No refused move is recorded, so the commit that follows has nothing to do and leaves the old
    // files.
    EXPECT_EQ(transaction.move_count(), 0u);
    ASSERT_TRUE(transaction.commit(error));
    expect_old_or_new(folder.path(), "after refused moves");
    EXPECT_EQ(read_text(folder.path() / "a.txt"), "old a");
}

TEST(windows_file_transaction, recovery_leaves_the_journal_of_a_running_transaction_alone) {
    test_folder folder;
    prepare_game(folder.path());
    boost::system::error_code error;
    file_transaction transaction;
    ASSERT_TRUE(transaction.start(folder.utf8(L""), error));
    ASSERT_TRUE(transaction.move(folder.utf8(L"new/a.txt"), folder.utf8(L"a.txt"), error));
    // While the transaction is still running, recovery counts it as busy and undoes nothing, and
    // the commit afterwards still succeeds.
    const transaction_recovery recovery = recover_file_transactions(folder.utf8(L""));
    EXPECT_EQ(recovery.busy, 1u);
    EXPECT_EQ(recovery.undone, 0u);
    ASSERT_TRUE(transaction.commit(error));
    EXPECT_EQ(read_text(folder.path() / "a.txt"), "new a");
}

// The child side of the kill test: runs the update with a fault hook that, at
// the step numbered in the environment, tells the parent and waits to be killed.
TEST(windows_file_transaction_child, update_until_killed) {
    const char* game = std::getenv("BRENNAMOR_TEST_TX_GAME");
    // In an ordinary run of the suite this variable is unset, so the child test does nothing.
    if (game == nullptr)
        GTEST_SKIP() << "started by the kill test only";
    // Static so the capture-less hook can use it; each call of the hook counts down, so step N
    // stops at the Nth call.
    static int steps_left = std::atoi(std::getenv("BRENNAMOR_TEST_TX_STEP"));
    set_transaction_fault_hook([](transaction_step) {
        if (--steps_left != 0)
            return;
        // Signals the parent's named event, then sleeps forever, so the parent kills the child
        // exactly at this step.
        HANDLE reached = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"brennamor-test-tx-step");
        ::SetEvent(reached);
        ::Sleep(INFINITE);
    });
    boost::system::error_code error;
    EXPECT_TRUE(run_update(game, error)) << error.message();
}

TEST(windows_file_transaction, a_kill_at_any_step_is_undone_or_finished_by_recovery) {
    // The test starts its own executable as the child.
    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    // A manual-reset event, initially unset; it is reset before each step so that an earlier
    // signal does not count.
    HANDLE reached = ::CreateEventW(nullptr, TRUE, FALSE, L"brennamor-test-tx-step");
    ASSERT_NE(reached, nullptr);
    int killed = 0;
    bool finished = false;
    for (int step = 1; step < 100 && !finished; ++step) {
        test_folder folder;
        prepare_game(folder.path());
        ::ResetEvent(reached);
        ::SetEnvironmentVariableW(L"BRENNAMOR_TEST_TX_GAME", folder.path().c_str());
        ::SetEnvironmentVariableW(L"BRENNAMOR_TEST_TX_STEP", std::to_wstring(step).c_str());
        // The path is quoted in case it has spaces, and the filter runs only the child test.
        std::wstring line = std::wstring(L"\"") + self + L"\" --gtest_filter=windows_file_transaction_child.*";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        // A null environment argument makes the child inherit this process's environment, so the
        // two variables are set just before the call and cleared just after.
        const BOOL started = ::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                              nullptr, &startup, &child);
        ::SetEnvironmentVariableW(L"BRENNAMOR_TEST_TX_GAME", nullptr);
        ::SetEnvironmentVariableW(L"BRENNAMOR_TEST_TX_STEP", nullptr);
        ASSERT_NE(started, 0);
        const HANDLE waits[] = {reached, child.hProcess};
        // Index 0 is the event (the hook was reached) and index 1 is the child exiting; a timeout
        // fails the step.
        const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, 60000);
        ASSERT_NE(woke, WAIT_TIMEOUT) << "step " << step;
        if (woke == WAIT_OBJECT_0) {
            ::TerminateProcess(child.hProcess, 9);
            ++killed;
        } else {
            // The child ran out of steps before this one: the update went through whole.
            DWORD code = 1;
            ::GetExitCodeProcess(child.hProcess, &code);
            // Exit code 0 means the child's test passed, so the update ran through whole without
            // the hook stopping it.
            EXPECT_EQ(code, 0u);
            finished = true;
        }
        ::WaitForSingleObject(child.hProcess, 30000);
        ::CloseHandle(child.hThread);
        ::CloseHandle(child.hProcess);
        // Recovery runs after the child is gone, on whatever it left, and must settle everything
        // without failures or refusals.
        const transaction_recovery recovery = recover_file_transactions(utf8(folder.path()));
        EXPECT_EQ(recovery.failed, 0u) << "step " << step << ": " << recovery.first_error.message();
        EXPECT_TRUE(recovery.refused.empty()) << "step " << step;
        expect_old_or_new(folder.path(), "killed at step " + std::to_string(step));
        EXPECT_FALSE(fs::exists(folder.path() / transaction_journal_folder)) << "step " << step;
    }
    ::CloseHandle(reached);
    // Each step either kills the child or finishes, so the loop must end by finishing before the
    // step cap.
    EXPECT_TRUE(finished);
    // Start, three moves (record halves and renames each), the commit and three renames.
    EXPECT_GE(killed, 15);
}

}  // namespace
