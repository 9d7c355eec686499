// The script's transactions: moves that show only at commit, a declined move
// that rolls back, names, the limit of open transactions, and transactions the
// script leaves open.

#include <filesystem>
#include <map>

#include "installer_fixture.h"
#include "tests/support/file_tree.h"

namespace installer_testing {

namespace {

using test_support::read_file;
namespace fs = std::filesystem;

// Every file below folder with its contents, names relative to folder.
std::map<std::string, std::string> tree_of(const std::string& folder) {
    // Files only: folder entries are left out, each file's name is relative to folder, and each
    // maps to its contents.
    return test_support::tree_of(folder, test_support::folder_entries::left_out);
}

class transaction_commands_test : public installer_test {
protected:
    // app/one.txt already exists, so moving one.txt replaces a file while two.txt is new.
    void SetUp() override {
        installer_test::SetUp();
        root.make_file("app/one.txt", "old one");
        root.make_file("tmp/one.txt", "new one");
        root.make_file("tmp/two.txt", "new two");
    }
    std::string move(const std::string& transaction, const std::string& name) {
        return "move_transacted( \"" + transaction + "\", \"{tmp}\\\\" + name + "\", \"{app}\\\\" + name + "\" )";
    }
    // The moves are not at their targets until the commit: an assert of
    // {app}\one.txt's contents, which ends the run when they differ.
    std::string expect_app(const std::string& one) {
        // The size and CRC of the text one: a mismatch ends the run with an error.
        return "assert( \"{app}\\\\one.txt\", " + std::to_string(one.size()) + ", " + crc_hex(one) + " )";
    }
};

}  // namespace

TEST_F(transaction_commands_test, moves_show_at_their_targets_only_when_committed) {
    // The first check, before the commit, passes only if nothing has moved yet; the second, after
    // it, passes only if everything has.
    ASSERT_EQ(install(lines({"start_transaction( \"t\" )", move("t", "one.txt"), move("t", "two.txt"),
                             expect_app("old one"), "commit_transaction( \"t\" )", expect_app("new one")})),
              installation_success)
        << all_errors();
    EXPECT_EQ(tree_of(app), (std::map<std::string, std::string>{{"one.txt", "new one"}, {"two.txt", "new two"}}));
    // After the commit the sources are gone from {tmp}.
    EXPECT_FALSE(fs::exists(tmp + "/one.txt"));
    EXPECT_TRUE(has_info("move_transacted: Trying to move file " + tmp + "/one.txt to " + app + "/one.txt"));
    EXPECT_TRUE(has_info("move_transacted: File " + tmp + "/one.txt exists, file " + app + "/one.txt exists"));
    EXPECT_TRUE(has_info("move_transacted: File " + tmp + "/two.txt exists, file " + app + "/two.txt not exists"));
    EXPECT_TRUE(has_info("start_transaction: m_transactions.push_back with name: t"));
    EXPECT_TRUE(has_info("commit_transaction: m_transactions.erase(i) done"));
}

TEST_F(transaction_commands_test, a_declined_move_rolls_the_transaction_back_with_22) {
    unsigned asked = 0;
    // Each failed move asks with code 4; the first answer is true, meaning try again, and the
    // second is false, so asked ends at 2.
    const error_callback decline = [&](unsigned code) {
        EXPECT_EQ(code, 4u);
        return ++asked < 2;
    };
    EXPECT_EQ(install(lines({"start_transaction( \"t\" )", move("t", "one.txt"), move("t", "missing.txt"),
                             "commit_transaction( \"t\" )"}),
                      decline),
              installation_error_move_aborted);
    EXPECT_EQ(asked, 2u);
    // One error for the first failure and one marked "again" for the failure after the retry.
    EXPECT_TRUE(has_error("Can't move file " + tmp + "/missing.txt to " + app + "/missing.txt")) << all_errors();
    EXPECT_TRUE(has_error("Can't move file " + tmp + "/missing.txt to " + app + "/missing.txt again"));
    // Everything where it was, and no staging or journal left behind.
    EXPECT_EQ(tree_of(app), (std::map<std::string, std::string>{{"one.txt", "old one"}}));
    EXPECT_EQ(read_file(tmp + "/one.txt"), "new one");
    // tree_of leaves folders out, so counting entries directly also catches a leftover folder in
    // {app}.
    EXPECT_EQ(std::distance(fs::directory_iterator(app), fs::directory_iterator()), 1);
}

TEST_F(transaction_commands_test, names_resolve_to_the_first_open_transaction_of_that_name) {
    // The move goes to the first open "t", the first commit commits that one, so the assert
    // passes, and the second commit closes the empty second "t".
    ASSERT_EQ(install(lines({"start_transaction( \"t\" )", "start_transaction( \"t\" )", move("t", "one.txt"),
                             "commit_transaction( \"t\" )", expect_app("new one"), "commit_transaction( \"t\" )"})),
              installation_success)
        << all_errors();

    // Committing a name with no open transaction ends the run with the install-to-extraction
    // error.
    EXPECT_EQ(install(lines({"start_transaction( \"t\" )", "commit_transaction( \"other\" )"})),
              installation_error_install_to_extraction);
    EXPECT_TRUE(has_info("commit_transaction: error = installation_error_install_to_extraction;"));
    // A move into an unknown transaction fails and leaves its source in {tmp}.
    EXPECT_EQ(install(lines({"start_transaction( \"t\" )", move("other", "two.txt")})),
              installation_error_install_to_extraction);
    EXPECT_TRUE(fs::exists(tmp + "/two.txt"));
}

TEST_F(transaction_commands_test, a_ninth_open_transaction_and_an_overlong_name_are_refused) {
    // Names are kept in 31 characters; a longer one would be cut and could meet another.
    EXPECT_EQ(install(lines({"start_transaction( \"" + std::string(32, 'n') + "\" )"})),
              installation_error_install_to_extraction);
    EXPECT_TRUE(has_error("transaction name too long (at most 31 characters): " + std::string(32, 'n')));
    EXPECT_EQ(install(lines({"start_transaction( \"" + std::string(31, 'n') + "\" )"})), installation_success);

    std::vector<std::string> script;
    // Nine starts: the ninth is refused; with it dropped, the eight left open end the run in
    // success.
    for (int i = 0; i < 9; ++i)
        script.push_back("start_transaction( \"t" + std::to_string(i) + "\" )");
    EXPECT_EQ(install(lines(script)), installation_error_install_to_extraction);
    EXPECT_TRUE(has_error("too many open transactions")) << all_errors();
    script.pop_back();
    errors.clear();
    EXPECT_EQ(install(lines(script)), installation_success) << all_errors();
}

TEST_F(transaction_commands_test, a_transaction_left_open_is_rolled_back_at_the_end) {
    // A transaction still open at the end is rolled back, yet the run still counts as a success.
    ASSERT_EQ(install(lines({"start_transaction( \"open\" )", move("open", "one.txt")})), installation_success)
        << all_errors();
    EXPECT_EQ(read_file(app + "/one.txt"), "old one");
    EXPECT_EQ(read_file(tmp + "/one.txt"), "new one");
    EXPECT_TRUE(has_info("commit_transaction: transaction open was left open by the script: rolled back"));
    // Exactly one entry in {app}: no staging or other folder is left there after the rollback.
    EXPECT_EQ(std::distance(fs::directory_iterator(app), fs::directory_iterator()), 1);
}

}  // namespace installer_testing
