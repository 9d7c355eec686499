#pragma once
// What the install tests of the real binary share: the demo's release (a
// throw-away publisher PKI, the updater with its store embedded, a 1.0 game and
// its 1.1 release, made by tools/release/make_demo_release.sh) and a fixture
// that copies the game, runs the updater on it alone or through a launcher
// session, and signs packages of a test's own with the publisher's key.
//
// The programs come from the build tree, or from the build tree named by
// BRENNAMOR_TEST_BINARIES: an older build, to see a test fail on the fault it
// is about. The including target defines BUILD_DIR and RELEASE_SCRIPT, and may
// define DEMO_RELEASE, a release made beforehand (a ctest fixture) that is used
// when it came from the same binaries and is newer than they are.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/launcher_run.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#if !defined(BUILD_DIR) || !defined(RELEASE_SCRIPT)
#error "demo_install.h needs BUILD_DIR and RELEASE_SCRIPT"
#endif

namespace test_support {

// The build tree whose programs are under test.
inline std::string binaries_folder() {
    const char* chosen = std::getenv("BRENNAMOR_TEST_BINARIES");
    return chosen != nullptr && *chosen != '\0' ? chosen : BUILD_DIR;
}

// A program of that build tree, by its path inside it ("tools/bpatch/bpatch").
inline std::string built_program(const std::string& relative) { return binaries_folder() + "/" + relative; }

// Every file below folder (relative name, permission bits and contents),
// folders named "downloads" left out.
inline std::map<std::string, std::string> game_tree(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == "downloads") {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = fs::relative(it->path(), folder).string();
        const auto bits = static_cast<unsigned>(it->symlink_status().permissions() & fs::perms::mask);
        files[name] = std::to_string(bits) + " " +
                      (it->is_directory() ? std::string("<folder>") : read_file(it->path().string()));
    }
    return files;
}

// Names only, for failure messages.
inline std::string tree_names(const std::map<std::string, std::string>& files) {
    std::string text;
    for (const auto& [name, contents] : files)
        text += name + " (" + std::to_string(contents.size()) + ")\n";
    return text;
}

// A release made beforehand serves only when the programs it copied are not
// newer than it: a test run straight after a rebuild must not test old copies.
inline bool release_is_current(const std::string& release) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string stamp = release + "/binaries";
    if (read_file(stamp) != binaries_folder())
        return false;
    const auto made = fs::last_write_time(stamp, ec);
    if (ec)
        return false;
    for (const char* program : {"updater/brennamor_updater", "updater/apatch", "tools/package_tool/bpk",
                                "tools/bpatch/bpatch"}) {
        const auto built = fs::last_write_time(built_program(program), ec);
        if (ec || built > made)
            return false;
    }
    return true;
}

class demo_install : public testing::Test {
public:
    // The demo's release, made once for every test of the process (or taken from the fixture's).
    static void SetUpTestSuite() {
#ifdef DEMO_RELEASE
        if (release_is_current(DEMO_RELEASE)) {
            s_demo = DEMO_RELEASE;
            return;
        }
#endif
        s_release = new temp_folder;
        const std::string out = s_release->path() + "/demo";
        const std::string command = "BRENNAMOR_DEMO_USER=ann " + std::string(RELEASE_SCRIPT) + " " +
                                    binaries_folder() + " " + out + " >" + s_release->path() + "/make.log 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << read_file(s_release->path() + "/make.log");
        s_demo = out;
    }
    static void TearDownTestSuite() {
        delete s_release;
        s_release = nullptr;
        s_demo.clear();
    }

protected:
    static inline temp_folder* s_release = nullptr;
    static inline std::string s_demo;

    temp_folder root;
    std::string game = root.path() + "/game";
    std::string tmp = root.make_folder("tmp");
    std::string documents = root.make_folder("documents");
    std::unique_ptr<launcher::launcher_session> session;

    void SetUp() override {
        ASSERT_FALSE(s_demo.empty());
        ASSERT_EQ(std::system(("cp -a '" + s_demo + "/game' '" + game + "'").c_str()), 0);
    }
    void TearDown() override { session.reset(); }

    static std::string demo(const std::string& name) { return s_demo + "/" + name; }
    static std::string updater() { return demo("bin/brennamor_updater"); }
    static std::string bpk() { return built_program("tools/package_tool/bpk"); }

    // The updater's log of a run for user "ann" through a pipe named for "brennamor".
    std::string log() const { return read_file(documents + "/brennamor/brennamor_updater_ann.log"); }

    std::vector<std::string> install_arguments(const std::string& package) const {
        return {"install", package, game, root.path(), root.path(), documents, game + "/uninstall.sh", "ann", tmp};
    }

    // The install action without a launcher; its exit code.
    int install_alone(const std::string& package, const std::string& program = updater()) const {
        std::vector<std::string> arguments = install_arguments(package);
        arguments.insert(arguments.begin(), program);
        arguments.insert(arguments.begin() + 2, "/tmp/no-launcher-0123456789a/brennamor");
        arguments.push_back("disable_pipe");
        return run_process(arguments);
    }

    void start(const std::vector<std::string>& arguments) {
        session = std::make_unique<launcher::launcher_session>();
        std::string error;
        ASSERT_TRUE(session->listen("brennamor", error)) << error;
        // Offline: a torrent session reaches nothing but loopback.
        ASSERT_TRUE(session->start_updater(updater(), arguments, error,
                                           {"HOME=" + root.path(), "BRENNAMOR_UPDATER_OFFLINE_TEST=1"}))
            << error;
        ASSERT_TRUE(session->accept(10000));
    }

    int finish() {
        session->close_pipe();
        const auto code = session->wait_exit(20000);
        return code ? *code : -1;
    }

    // A package of the publisher's with this script and these files (name, contents).
    std::string make_package(const std::string& script, const std::map<std::string, std::string>& files,
                             const std::string& options = "") const {
        const std::string from = root.make_folder("package-content");
        for (const auto& [name, contents] : files)
            root.make_file("package-content/" + name, contents);
        root.make_file("package-content/install_package.bsc", script);
        const std::string package = root.path() + "/custom.bpk";
        const std::string command = "'" + bpk() + "' make '" + package + "' --script '" + from +
                                    "/install_package.bsc' --from '" + from + "' --key '" + demo("pki/good.key") +
                                    "' --release-version 1.1 " + options + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return package;
    }

    auto answer(launcher::message_id command) { return session->send(launcher::encode_command(command)); }

    static std::size_t count(const std::vector<launcher::event>& seen, std::uint8_t id) {
        return static_cast<std::size_t>(
            std::count_if(seen.begin(), seen.end(), [id](const launcher::event& e) { return e.id == id; }));
    }
};

}  // namespace test_support
