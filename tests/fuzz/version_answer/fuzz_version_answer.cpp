// Any answer body of the update server: classified without a crash, and a
// download name never leaves the downloads folder.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/download_url.h"
#include "updater/version_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const brennamor_updater::version_answer answer = brennamor_updater::parse_version_answer(body);
    if (answer.response_text.size() > 255)
        std::abort();
    if (answer.kind == brennamor_updater::version_answer::download) {
        if (answer.name.empty() || answer.name == "." || answer.name == ".." ||
            answer.name.find('/') != std::string::npos || answer.name.find('\\') != std::string::npos)
            std::abort();
        const auto url = brennamor_updater::split_url(answer.response_text);
        if (!url || url->host.empty() || url->path.empty() || url->path[0] != '/')
            std::abort();
    }
    return 0;
}
