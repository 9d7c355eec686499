// A release made by `bpk release` from generated game folders (fixed seeds)
// turns each older folder into the new one exactly (the same files, bytes and
// permission bits) when the real updater fetches it from the reference update
// server over http and over BitTorrent; other versions and full updates get
// the full package. What a release cannot carry is refused with a reason.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "tests/support/commands.h"
#include "tests/support/demo_install.h"
#include "tests/support/loopback.h"

namespace {

namespace fs = std::filesystem;
using test_support::game_tree;
using test_support::read_events_until;
using test_support::run_command;
using test_support::state_is;
using test_support::tree_names;

class byte_source {
public:
    explicit byte_source(unsigned seed) : m_engine(seed) {}
    std::string operator()(std::size_t size) {
        std::string out(size, '\0');
        for (char& c : out)
            c = static_cast<char>(m_engine() & 0xFF);
        return out;
    }

private:
    std::mt19937 m_engine;
};

void put(const std::string& folder, const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    const fs::path path = fs::path(folder) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Names a script must quote, escape or double, and letters beyond ASCII.
const char* const awkward_names[] = {
    "with space.txt", "double\"quote", "single'quote", "dollar$HOME", "amp&ersand", "per%cent%",
    "br{ace}s",       "{app}",         "}x{{",         "ünïcødé ñame.dat", "less<than>", "back`tick`"};

// Three versions of a small game: 1.0 and 1.0.5 before, 1.1 after.
struct generated_game {
    std::string v10, v105, v11;

    void make(const std::string& root) {
        v10 = root + "/game-1.0";
        v105 = root + "/game-1.0.5";
        v11 = root + "/game-1.1";
        byte_source bytes(2026);
        const std::string level = bytes(200000), stream = bytes(150000), music = bytes(70000), tool = bytes(30000);
        for (const std::string& old : {v10, v105}) {
            put(old, "same.dat", level.substr(0, 20000));
            put(old, "data/level.dat", level);
            put(old, "data/stream.dat", stream);
            put(old, "grow.bin", music.substr(0, 40000));
            put(old, "shrink.bin", music);
            put(old, "a/renamed-before.dat", stream.substr(0, 30000));
            put(old, "from/deep/moved.dat", level.substr(1000, 25000));
            put(old, "bin/tool", tool, 0755);
            put(old, "run.sh", "#!/bin/sh\necho run\n");
            put(old, "readme.txt", "version 1.0\r\n");
        }
        put(v10, "gone.txt", "left behind by 1.1");
        put(v10, "gone {dir} $HOME/it's <old>.dat", "a folder of awkward name, emptied and removed");
        put(v10, "old-only/sub/x.dat", bytes(5000));
        put(v105, "only-in-1.0.5.dat", bytes(9000));
        put(v105, "data/level.dat", level.substr(0, 100000) + "1.0.5" + level.substr(100005));

        std::string few = level, inserted = stream;
        few[10] ^= 1, few[100000] ^= 2, few[199999] ^= 4;  // changed by a few bytes
        inserted.insert(75000, bytes(5000));                 // changed by an insertion
        put(v11, "same.dat", level.substr(0, 20000));
        put(v11, "data/level.dat", few);
        put(v11, "data/stream.dat", inserted);
        put(v11, "grow.bin", music.substr(0, 40000) + bytes(30000));
        put(v11, "shrink.bin", music.substr(0, 20000));
        put(v11, "a/renamed-after.dat", stream.substr(0, 30000));
        put(v11, "to/moved.dat", level.substr(1000, 25000));
        put(v11, "bin/tool", tool.substr(0, 29000) + bytes(1000), 0755);
        put(v11, "bin/added-tool", "#!/bin/sh\necho added\n", 0755);
        put(v11, "run.sh", "#!/bin/sh\necho run\n", 0755);  // the run bit alone changes
        put(v11, "readme.txt", "version 1.1\r\n");
        put(v11, "empty.txt", "");
        fs::create_directories(v11 + "/nested/empty/folder");
        for (const char* name : awkward_names)
            put(v11, std::string("names/") + name, std::string("file ") + name);
        // Made with mkdir, and given its run bit with chmod: shell commands over awkward names.
        put(v11, "new {dir} & \"$x\"/run <me> `now`.sh", "#!/bin/sh\n", 0755);
    }
};

std::string free_port() { return std::to_string(test_support::free_port()); }

class release_install : public test_support::demo_install {
public:
    static void SetUpTestSuite() {
        demo_install::SetUpTestSuite();
        s_folder = new test_support::temp_folder;
        s_game.make(s_folder->path());
        // The web seed is the update server itself, on a port known before the release is made.
        s_port = free_port();
        const std::string out = s_folder->path() + "/release";
        const std::string command = "'" + bpk() + "' release --name game --release-version 1.1 --new '" + s_game.v11 +
                                    "' --old 1.0='" + s_game.v10 + "' --old 1.0.5='" + s_game.v105 + "' --key '" +
                                    demo("pki/good.key") + "' --out '" + out + "' --web-seed-base http://127.0.0.1:" +
                                    s_port + "/files/ --jobs 2 2>&1";
        s_release_output = run_command(command);
        ASSERT_TRUE(fs::exists(out + "/release.conf")) << command << "\n" << s_release_output;
        s_server = s_folder->make_folder("server");
        ASSERT_EQ(run_command(std::string(UPDATE_SERVER_SCRIPT) + " start '" + out + "' '" + s_server + "' " + s_port),
                  s_port);
    }
    static void TearDownTestSuite() {
        run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop '" + s_server + "'");
        delete s_folder;
        s_folder = nullptr;
        demo_install::TearDownTestSuite();
    }

protected:
    static inline test_support::temp_folder* s_folder = nullptr;
    static inline generated_game s_game;
    static inline std::string s_port, s_server, s_release_output;

    std::string uninstaller = root.make_file("uninstall.sh", "#!/bin/sh\n");

    void SetUp() override {}  // each test copies the version it starts from

    void copy_game(const std::string& from) {
        fs::remove_all(game);
        ASSERT_EQ(std::system(("cp -a '" + from + "' '" + game + "'").c_str()), 0);
        fs::create_directory(game + "/downloads");  // the launcher's, as an installed game has it
    }

    // An update (or full update) of the game from version through the launcher, to the end.
    void update(const char* action, const std::string& version, const char* download) {
        start({action, version, download, game, root.path(), root.path(), documents, uninstaller, "ann", tmp,
               "127.0.0.1:" + s_port, free_port()});
        // Installed (17), or ended otherwise (3 invalid arguments, 15 failed).
        const auto seen = read_events_until(*session, [](const launcher::event& e) {
            return e.id == launcher::msg_state && (e.state == 17 || e.state == 15 || e.state == 3);
        }, 90000);
        ASSERT_TRUE(!seen.empty() && seen.back().id == launcher::msg_state && seen.back().state == 17) << log();
        finish();
    }

    // The package the last update fetched (its .torrent, or itself), as the server's log tells.
    std::size_t m_log_seen = 0;
    std::string fetched() {
        const std::string requests = test_support::read_file(s_server + "/access.log");
        const std::size_t from = m_log_seen;
        m_log_seen = requests.size();
        const std::size_t at = requests.find("GET /files/", from);
        if (at == std::string::npos)
            return "";
        const std::size_t start = at + 11;
        std::string name = requests.substr(start, requests.find(' ', start) - start);
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".torrent") == 0)
            name.resize(name.size() - 8);
        return name;
    }
};

TEST_F(release_install, each_old_version_becomes_the_new_one_exactly_over_http_and_over_torrent) {
    const auto expected = game_tree(s_game.v11);
    ASSERT_EQ(expected.count("names/ünïcødé ñame.dat"), 1u);
    ASSERT_EQ(expected.at("run.sh").substr(0, 4), "493 ");  // 0755
    for (const char* download : {"http", "torrent"})
        for (const auto& [version, folder] : {std::pair{"1.0", s_game.v10}, std::pair{"1.0.5", s_game.v105}}) {
            SCOPED_TRACE(std::string(download) + " from " + version);
            copy_game(folder);
            fetched();
            update("update", version, download);
            EXPECT_EQ(fetched(), std::string("game-") + version + "-1.1.bpk");
            const auto installed = game_tree(game);
            EXPECT_EQ(installed, expected) << tree_names(installed) << log();
        }
}

TEST_F(release_install, other_versions_and_full_updates_get_the_full_package_and_the_new_files) {
    const auto expected = game_tree(s_game.v11);
    struct full_case {
        const char* action;
        const char* version;
        const char* download;
    };
    for (const full_case& c : {full_case{"update", "0.9", "http"}, full_case{"full_update", "1.0", "torrent"}}) {
        SCOPED_TRACE(std::string(c.action) + " from " + c.version);
        copy_game(s_game.v10);
        fetched();
        update(c.action, c.version, c.download);
        EXPECT_EQ(fetched(), "game-1.1-full.bpk");
        // Every file of the new version is exact; what else the folder held stays.
        const auto installed = game_tree(game);
        for (const auto& [name, contents] : expected) {
            const auto found = installed.find(name);
            EXPECT_TRUE(found != installed.end() && found->second == contents) << name;
        }
        EXPECT_EQ(installed.count("gone.txt"), 1u);
    }
}

TEST_F(release_install, the_report_names_every_choice_and_the_packages_are_what_they_claim) {
    const std::string out = s_folder->path() + "/release";
    const std::string report = test_support::read_file(out + "/release.txt");
    for (const char* line : {"removed", "added", "mode", "new folder", "folder removed when empty"})
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    EXPECT_NE(report.find("data/level.dat (was 200000 bytes): apatch"), std::string::npos) << report;
    const std::string conf = test_support::read_file(out + "/release.conf");
    EXPECT_EQ(conf,
              "latest_version=1.1\nmaintenance=no\nhttp=files/game-1.1-full.bpk\n"
              "torrent=files/game-1.1-full.bpk.torrent\nhttp.1.0=files/game-1.0-1.1.bpk\n"
              "torrent.1.0=files/game-1.0-1.1.bpk.torrent\nhttp.1.0.5=files/game-1.0.5-1.1.bpk\n"
              "torrent.1.0.5=files/game-1.0.5-1.1.bpk.torrent\n");
    // Each package verifies with the publisher's store, strong block included.
    for (const char* name : {"game-1.0-1.1.bpk", "game-1.0.5-1.1.bpk", "game-1.1-full.bpk"}) {
        const std::string verified = run_command("'" + bpk() + "' verify '" + out + "/files/" + name + "' --store '" +
                                                 demo("pki/store_good.p7b") + "' --root '" + demo("pki/root.pem") +
                                                 "' 2>&1; echo exit=$?");
        EXPECT_NE(verified.find("strong signature: strong signature valid; release 1.1"), std::string::npos) << verified;
        EXPECT_NE(verified.find("exit=0"), std::string::npos) << verified;
    }
}

// What an install script cannot carry is refused before anything is written.
TEST_F(release_install, links_type_changes_and_overlong_names_are_refused_with_a_reason) {
    struct refusal {
        const char* what;
        std::function<void(const std::string& old_folder, const std::string& new_folder)> prepare;
        const char* reason;
    };
    const refusal cases[] = {
        {"a symbolic link", [](const std::string&, const std::string& n) { fs::create_symlink("same.dat", n + "/link"); },
         "is a symbolic link"},
        {"a file that becomes a folder",
         [](const std::string&, const std::string& n) {
             fs::remove(n + "/grow.bin");
             put(n, "grow.bin/inside", "x");
         },
         "a file in"},
        {"a path too long for the installer",
         [](const std::string&, const std::string& n) { put(n, std::string(100, 'd') + "/" + std::string(120, 'f'), "x"); },
         "too long"},
        {"a backslash in a name", [](const std::string&, const std::string& n) { put(n, "back\\slash", "x"); },
         "backslash"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string work = root.make_folder(std::string("refusal-") + std::to_string(&c - cases));
        ASSERT_EQ(std::system(("cp -a '" + s_game.v10 + "' '" + work + "/old' && cp -a '" + s_game.v11 + "' '" + work +
                               "/new'")
                                  .c_str()),
                  0);
        c.prepare(work + "/old", work + "/new");
        // Every other case finds OUT/files there before it: that folder stays, the ones the release made go.
        const std::string out = work + "/out";
        const bool files_were_there = (&c - cases) % 2 == 1;
        if (files_were_there)
            fs::create_directories(out + "/files");
        const std::string output = run_command("'" + bpk() + "' release --name game --release-version 1.1 --new '" +
                                               work + "/new' --old 1.0='" + work + "/old' --key '" +
                                               demo("pki/good.key") + "' --out '" + out + "' 2>&1; echo exit=$?");
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        EXPECT_NE(output.find("exit=1"), std::string::npos) << output;
        if (files_were_there) {
            EXPECT_TRUE(fs::is_directory(out + "/files") && fs::is_empty(out + "/files")) << "a package was left";
            EXPECT_FALSE(fs::exists(out + "/scripts"));
            EXPECT_FALSE(fs::exists(out + "/release.conf"));
        } else {
            EXPECT_FALSE(fs::exists(out)) << "the release left what it made";
        }
    }
    // Packages written into a folder the release reads would end up in the release.
    const std::string inside = run_command("'" + bpk() + "' release --name game --release-version 1.1 --new '" +
                                           s_game.v11 + "' --key '" + demo("pki/good.key") + "' --out '" + s_game.v11 +
                                           "/out' 2>&1; echo exit=$?");
    EXPECT_NE(inside.find("which the release reads"), std::string::npos) << inside;
    EXPECT_FALSE(fs::exists(s_game.v11 + "/out"));
}

// A game folder holding the updater's download folder or its transaction
// journals at the top (a copy of an installed game) would ship them into the
// players' folders, where the updater takes them for its own: refused, for the
// old and the new folder alike, before any package is made or anything written.
TEST_F(release_install, the_updaters_own_entries_in_a_game_folder_are_refused_at_once) {
    for (const char* side : {"old", "new"})
        for (const std::string name : {"downloads", ".brennamor_transactions"})
            for (const bool as_file : {false, true}) {
                SCOPED_TRACE(std::string(side) + " " + name + (as_file ? " (a file)" : " (a folder)"));
                const std::string work =
                    root.make_folder(std::string("reserved-") + side + "-" + name + (as_file ? "-file" : ""));
                put(work + "/old", "game.dat", "version 1.0");
                put(work + "/new", "game.dat", "version 1.1");
                // Refused only while the full package is made: the first reason shows which check came first.
                put(work + "/new", "late\\refusal", "x");
                const std::string entry = work + "/" + side + "/" + name;
                if (as_file)
                    put(work + "/" + side, name, "x");
                else
                    put(entry, "game-1.0-1.1.bpk", "a package");
                const std::string output = run_command(
                    "'" + bpk() + "' release --name game --release-version 1.1 --new '" + work + "/new' --old 1.0='" +
                    work + "/old' --key '" + demo("pki/good.key") + "' --out '" + work + "/out' 2>&1; echo exit=$?");
                EXPECT_NE(output.find("bpk: " + entry + ": \"" + name + "\" at the top of a game folder is the updater's"),
                          std::string::npos)
                    << output;
                EXPECT_NE(output.find("so a release cannot carry it"), std::string::npos) << output;
                EXPECT_EQ(output.find("backslash"), std::string::npos) << output;
                EXPECT_NE(output.find("exit=1"), std::string::npos) << output;
                EXPECT_FALSE(fs::exists(work + "/out")) << "the release wrote before it refused";
            }
}

// Names are printed with their control characters escaped: a name cannot clear
// the terminal or add a line of its own to what bpk says.
TEST_F(release_install, control_characters_in_names_are_printed_escaped_by_list_and_release) {
    const std::string hostile = "evil\x1b[2J\nbpk: fake line";
    const std::string escaped = "evil\\x1b[2J\\x0abpk: fake line";
    const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };

    // bpk release refuses the name, and says so on one line.
    const std::string work = root.make_folder("hostile");
    put(work + "/new", "game.dat", "version 1.1");
    put(work + "/new", hostile, "x");
    const std::string released =
        run_command("'" + bpk() + "' release --name game --release-version 1.1 --new '" + work + "/new' --key '" +
                    demo("pki/good.key") + "' --out '" + work + "/out' 2>&1; echo exit=$?");
    EXPECT_NE(released.find("the name \"" + escaped + "\" holds a control character"), std::string::npos) << released;
    EXPECT_EQ(released.find('\x1b'), std::string::npos) << released;
    EXPECT_EQ(lines(released), 1) << released;
    EXPECT_NE(released.find("exit=1"), std::string::npos) << released;

    // bpk list of a package that carries the name (no bpk writes one: it is put into the
    // files header of a stored package in place of a name of the same length).
    const std::string placeholder(hostile.size(), 'Q');
    const std::string from = root.make_folder("hostile-package");
    put(from, placeholder, "x");
    put(from, "bin/game.exe", "MZ");  // packed as "bin\\game.exe", as a Windows script names it
    put(from, "ünïcødé ñame.dat", "u");
    put(from, "script.bsc", "cmd( \"true\" )\r\n");
    put(from, "files.txt", placeholder + "\nbin\\game.exe\nünïcødé ñame.dat\n");
    const std::string package = from + "/hostile.bpk";
    const std::string made = run_command("'" + bpk() + "' make '" + package + "' --stored --script '" + from +
                                         "/script.bsc' --from '" + from + "' --files '" + from + "/files.txt' 2>&1");
    std::string bytes = test_support::read_file(package);
    const std::size_t at = bytes.find(placeholder);
    ASSERT_NE(at, std::string::npos) << made;
    ASSERT_EQ(bytes.find(placeholder, at + 1), std::string::npos) << "the placeholder is not only the name";
    bytes.replace(at, hostile.size(), hostile);
    std::ofstream(package, std::ios::binary | std::ios::trunc) << bytes;

    const std::string listed = run_command("'" + bpk() + "' list '" + package + "' 2>&1; echo exit=$?");
    EXPECT_NE(listed.find("  " + escaped + "\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find('\x1b'), std::string::npos) << listed;
    EXPECT_EQ(listed.find("\nbpk: fake line"), std::string::npos) << listed;
    // Ordinary names, a Windows separator and letters beyond ASCII among them, print as they are.
    EXPECT_NE(listed.find("  bin\\game.exe\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("  ünïcødé ñame.dat\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("exit=0"), std::string::npos) << listed;
}

}  // namespace
