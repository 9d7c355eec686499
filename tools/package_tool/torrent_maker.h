#pragma once
// PACKAGE.torrent for a package: one file, announced to the given trackers.

#include <string>
#include <vector>

namespace brennamor::package_tool {

// Writes package + ".torrent". The piece size follows from the package's size.
bool make_torrent(const std::string& package, const std::vector<std::string>& trackers,
                  const std::vector<std::string>& web_seeds, std::string& error);

}  // namespace brennamor::package_tool
