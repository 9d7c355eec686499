#pragma once
// What a folder holds, as one value a test can compare: every entry below it by
// its name relative to the folder, a file with its contents.

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_folder.h"

namespace test_support {

enum class folder_entries { listed, left_out };

// Folders, when listed, read "<folder>": an empty folder left behind shows.
inline std::map<std::string, std::string> tree_of(const std::string& folder,
                                                  folder_entries folders = folder_entries::listed) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        if (entry.is_regular_file())
            tree[name] = read_file(entry.path().string());
        else if (folders == folder_entries::listed)
            tree[name] = "<folder>";
    }
    return tree;
}

}  // namespace test_support
