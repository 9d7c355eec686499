// The library's layers as its include graph shows them: quelno/platform at the
// bottom includes no other folder of the project, the folders of quelno/
// include each other without a cycle, and the system's own headers are
// included only by the backends in posix/ folders. Read from the sources, so a
// new include that breaks the order fails here, naming the files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct include_edge {
    std::string from_file;
    std::string to_header;
};

// The folder of quelno/ a path belongs to: "platform" for quelno/platform/posix/x.cpp,
// "quelno" for the headers at the top (containers, the failed check).
std::string folder_of(const std::string& relative) {
    const std::string rest = relative.substr(std::string("quelno/").size());
    const std::size_t slash = rest.find('/');
    return slash == std::string::npos ? "quelno" : rest.substr(0, slash);
}

// Every project include ("quelno/...", "updater/...", ...) of every source under folder.
std::vector<include_edge> project_includes(const fs::path& root, const char* folder = "quelno") {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"([a-z_]+/[^"]+)")re");
    std::vector<include_edge> edges;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
            continue;
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (std::regex_search(line, match, include_line))
                edges.push_back({relative, match[1]});
        }
    }
    return edges;
}

// The POSIX headers a file includes, one "path: <header>" per include. Only
// the backends under a posix/ or windows/ folder may name them (the Windows C
// runtime has a <fcntl.h> of its own); the rest goes through quelno/platform,
// so that another backend needs no edits to its callers.
std::vector<std::string> posix_includes(const fs::path& root, const std::vector<std::string>& folders) {
    static const std::regex system_include(
        R"re(^\s*#\s*include\s*<((unistd|fcntl|dirent|spawn|signal|poll|pthread|termios)\.h|sys/[^>]+)>)re");
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
                continue;
            const std::string relative = fs::relative(entry.path(), root).generic_string();
            if (relative.find("/posix/") != std::string::npos || relative.find("/windows/") != std::string::npos)
                continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                std::smatch match;
                if (std::regex_search(line, match, system_include))
                    found.push_back(relative + ": <" + match[1].str() + ">");
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A cycle of the folder graph as "a -> b -> a", or empty.
std::string find_cycle(const std::map<std::string, std::set<std::string>>& graph) {
    std::map<std::string, int> mark;  // 0 unseen, 1 on the path, 2 done
    std::vector<std::string> path;
    std::string cycle;
    std::function<bool(const std::string&)> visit = [&](const std::string& node) {
        mark[node] = 1;
        path.push_back(node);
        if (const auto it = graph.find(node); it != graph.end()) {
            for (const std::string& next : it->second) {
                if (mark[next] == 1) {
                    for (auto p = std::find(path.begin(), path.end(), next); p != path.end(); ++p)
                        cycle += *p + " -> ";
                    cycle += next;
                    return true;
                }
                if (mark[next] == 0 && visit(next))
                    return true;
            }
        }
        path.pop_back();
        mark[node] = 2;
        return false;
    };
    for (const auto& [node, targets] : graph)
        if (mark[node] == 0 && visit(node))
            return cycle;
    return {};
}

TEST(include_graph, the_platform_layer_includes_no_other_folder_of_the_project) {
    const auto edges = project_includes(SOURCE_ROOT);
    ASSERT_FALSE(edges.empty());
    for (const include_edge& edge : edges) {
        if (edge.from_file.rfind("quelno/platform/", 0) != 0)
            continue;
        EXPECT_EQ(edge.to_header.rfind("quelno/platform/", 0), 0u) << edge.from_file << " includes " << edge.to_header;
    }
}

TEST(include_graph, the_library_includes_nothing_of_the_programs_built_on_it) {
    for (const include_edge& edge : project_includes(SOURCE_ROOT))
        EXPECT_EQ(edge.to_header.rfind("quelno/", 0), 0u) << edge.from_file << " includes " << edge.to_header;
}

TEST(include_graph, the_folders_of_the_library_include_each_other_without_a_cycle) {
    std::map<std::string, std::set<std::string>> graph;
    for (const include_edge& edge : project_includes(SOURCE_ROOT)) {
        if (edge.to_header.rfind("quelno/", 0) != 0)
            continue;
        const std::string from = folder_of(edge.from_file);
        const std::string to = folder_of(edge.to_header);
        if (from != to)
            graph[from].insert(to);
    }
    EXPECT_EQ(find_cycle(graph), "");
    // The check itself finds a cycle when there is one.
    EXPECT_EQ(find_cycle({{"logging", {"debug"}}, {"debug", {"platform", "logging"}}}), "debug -> logging -> debug");
}

// The pipe's ids and states are shared by the agent and the launchers, so they
// must not pull either side in.
TEST(include_graph, the_pipe_protocol_includes_nothing_of_the_project) {
    for (const include_edge& edge : project_includes(SOURCE_ROOT, "protocol"))
        ADD_FAILURE() << edge.from_file << " includes " << edge.to_header;
}

TEST(include_graph, only_the_posix_backends_include_the_systems_headers) {
    const fs::path root = SOURCE_ROOT;
    EXPECT_EQ(posix_includes(root, {"updater", "package", "quelno", "protocol"}), std::vector<std::string>{});

    // The scan itself sees such an include, and lets a backend have it.
    const fs::path sample = fs::path(::testing::TempDir()) / ("include_graph_" + std::to_string(std::random_device{}()));
    fs::create_directories(sample / "lib" / "posix");
    std::ofstream(sample / "lib" / "caller.cpp") << "#include <cstdio>\n#include <sys/stat.h>\n  #  include <unistd.h>\n";
    std::ofstream(sample / "lib" / "posix" / "backend.cpp") << "#include <fcntl.h>\n";
    fs::create_directories(sample / "lib" / "windows");
    std::ofstream(sample / "lib" / "windows" / "backend.cpp") << "#include <fcntl.h>\n";
    std::ofstream(sample / "lib" / "other.h") << "#include \"lib/signal.h\"\n#include <csignal>\n";
    const std::vector<std::string> expected = {"lib/caller.cpp: <sys/stat.h>", "lib/caller.cpp: <unistd.h>"};
    EXPECT_EQ(posix_includes(sample, {"lib"}), expected);
    fs::remove_all(sample);
}

}  // namespace
