// Install runs whose scripts run cmd.exe command lines: the folder table's
// values reach cmd.exe as written where they stand unquoted.

#include <string>

#include "installer_fixture.h"

namespace installer_testing {

namespace {

using test_support::read_file;

// cmd's echo ends its line with CR LF and keeps a blank before a redirection.
std::string echoed(const std::string& file) {
    std::string text = read_file(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

TEST_F(installer_test, a_game_folder_with_carets_and_ampersands_reaches_cmd_intact) {
    app = root.make_folder("game&one^two&&three");
    root.make_file("content/bin/game.dat", "new game");
    const std::string script = lines({
        "extract( \"bin\\\\game.dat\", \"{app}\\\\game.dat\" )",
        "cmd( \"echo {app}> \\\"{tmp}\\\\app.txt\\\"\" )",
        "cmd( \"echo {username}^|{whatever}> \\\"{tmp}\\\\names.txt\\\"\" )",
    });
    ASSERT_EQ(install(script), installation_success) << all_errors();
    EXPECT_EQ(read_file(app + "/game.dat"), "new game");
    EXPECT_EQ(echoed(tmp + "/app.txt"), app);
    EXPECT_EQ(echoed(tmp + "/names.txt"), "tester|" + updater_path);
}

}  // namespace installer_testing
