// Where the log's documents folder comes from when the command line names none:
// XDG_DOCUMENTS_DIR, else the user-dirs.dirs file that xdg-user-dirs writes,
// else ~/Documents.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "quelno/platform/files.h"
#include "tests/support/temp_folder.h"

namespace {

// Sets an environment variable for one scope and puts the old value back.
class scoped_environment {
public:
    // The old value is read before anything changes, so the destructor can restore it. A null
    // value unsets the variable. Only the pointer to the name is kept, not a copy, so the name
    // must outlive this object; the string literals passed here do.
    scoped_environment(const char* name, const char* value) : m_name(name) {
        if (const char* old = ::getenv(name))
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was absent before the scope is unset again rather than left set to an empty
    // value.
    ~scoped_environment() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Members are built in declaration order: home exists before HOME points at it. They are torn down
// in reverse, so the variables are restored before the temporary home goes. Both XDG variables
// start unset: the file is then looked for under HOME/.config, and the environment entry cannot
// win.
struct documents_folder : testing::Test {
    test_support::temp_folder home;
    scoped_environment home_variable{"HOME", home.path().c_str()};
    scoped_environment config_variable{"XDG_CONFIG_HOME", nullptr};
    scoped_environment documents_variable{"XDG_DOCUMENTS_DIR", nullptr};

    // Writes the file at the place the lookup uses while XDG_CONFIG_HOME is unset. The tests call
    // it again to change the entry between checks.
    void user_dirs(const std::string& text) const { home.make_file(".config/user-dirs.dirs", text); }
};

TEST_F(documents_folder, the_user_dirs_file_names_it_relative_to_home_or_absolute) {
    // The documents entry sits between other entries and a comment line, which must be skipped.
    // Its $HOME must become the real home path.
    user_dirs("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n");
    EXPECT_EQ(quelno::platform::documents_folder(), home.path() + "/Dokumente");
    // An absolute entry is taken as written, spaces included, from between the quotes.
    user_dirs("XDG_DOCUMENTS_DIR=\"/srv/docs of ann\"\n");
    EXPECT_EQ(quelno::platform::documents_folder(), "/srv/docs of ann");
}

TEST_F(documents_folder, the_environment_wins_over_the_file_and_an_unusable_entry_falls_back) {
    user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    {
        // Leaving the block unsets the variable again, so the checks below see only the file.
        scoped_environment documents{"XDG_DOCUMENTS_DIR", "/from/the/environment"};
        EXPECT_EQ(quelno::platform::documents_folder(), "/from/the/environment");
    }
    // A commented entry, a relative one and no file at all leave ~/Documents.
    user_dirs("#XDG_DOCUMENTS_DIR=\"/commented\"\n");
    EXPECT_EQ(quelno::platform::documents_folder(), home.path() + "/Documents");
    user_dirs("XDG_DOCUMENTS_DIR=\"Docs\"\n");
    EXPECT_EQ(quelno::platform::documents_folder(), home.path() + "/Documents");
    // With the file gone, the last fallback remains.
    std::filesystem::remove(home / ".config/user-dirs.dirs");
    EXPECT_EQ(quelno::platform::documents_folder(), home.path() + "/Documents");
}

TEST_F(documents_folder, xdg_config_home_moves_the_file) {
    const std::string config = home.make_folder("elsewhere");
    home.make_file("elsewhere/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papiers\"\n");
    user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    scoped_environment moved{"XDG_CONFIG_HOME", config.c_str()};
    EXPECT_EQ(quelno::platform::documents_folder(), home.path() + "/Papiers");
}

}  // namespace
