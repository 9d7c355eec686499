/*
 * Builds a throwaway game folder tree holding every path an updater command line names, turns it
 * into update or install arguments, and constructs a real updater from them. Members initialise in
 * declaration order, so root exists before the folders and files made inside it.
 */
#pragma once
// Real updater objects over a real folder layout.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "updater/updater.h"

namespace test_support {

// The folders and files an update command line names, all present.
struct game_layout {
    temp_folder root;
    std::string app = root.make_folder("game");
    std::string downloads = root.make_folder("game/downloads");
    std::string start_menu = root.make_folder("start");
    std::string desktop = root.make_folder("desktop");
    std::string documents = root.make_folder("documents");
    std::string uninstaller = root.make_file("game/uninstall.sh", "#!/bin/sh\n");
    std::string package = root.make_file("package.bpk", "!bpk");
    std::string temporary = root.make_folder("tmp");

    // 29 characters of launcher prefix, then the game name.
    static std::string pipe_name(const std::string& game = "brennamor") {
        // The literal is exactly 29 characters, so substr keeps all of it and the name is that
        // prefix followed by the game.
        return std::string("/tmp/launcher-0123456789abcd/").substr(0, 29) + game;
    }

    std::vector<std::string> update_arguments(const std::string& action = "update") const {
        // Position 4 holds the download type and position 12 the server address. Tests that edit
        // the list rely on these indices.
        return {"brennamor_updater", action,    pipe_name(),  "1.0.0",         "http",
                app,                 start_menu, desktop,      documents,       uninstaller,
                "ann",               temporary, "127.0.0.1/updates:8080", "6881"};
    }
    std::vector<std::string> install_arguments(const std::string& action = "install") const {
        return {"brennamor_updater", action, pipe_name(), package, app, start_menu, desktop, documents, uninstaller,
                "ann", temporary};
    }
};

inline std::unique_ptr<brennamor_updater::updater> make_updater(const std::vector<std::string>& arguments) {
    // The pointers borrow from arguments, which lives through the constructor call.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    return std::make_unique<brennamor_updater::updater>(static_cast<int>(argv.size()), argv.data());
}

}  // namespace test_support
