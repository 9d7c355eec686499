/*
 * Creates a fresh folder named prefix plus six characters chosen by mkdtemp; empty string on
 * failure.
 */
#include "quelno/platform/unique_folder.h"

#include <stdlib.h>

namespace quelno::platform {

std::string make_unique_folder(const std::string& prefix) {
    std::string path = prefix + "XXXXXX";
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

}  // namespace quelno::platform
