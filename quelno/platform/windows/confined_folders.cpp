// Windows keeps no list yet: paths below the folders are resolved as the
// system resolves them. Reparse points planted in a game folder that others
// may write are the Windows updater's to refuse when it runs there.

#include "quelno/platform/confined_folders.h"

namespace quelno::platform {

bool reach_folder_of(const std::string& /*path*/, boost::system::error_code& error) noexcept {
    error.clear();
    return true;
}

confinement::confinement(const std::vector<std::string>& /*folders*/) {}

confinement::~confinement() = default;

}  // namespace quelno::platform
