/*
 * Sorts the first line of the version server's reply into a kind. The kinds are a fixed message, a
 * bad URL, a bad extension, or a download whose file name and content kind come from the URL.
 */
#include "updater/version_answer.h"

#include <cstring>

#include "updater/ascii.h"
#include "updater/download_url.h"

namespace brennamor_updater {

// The suffix match ignores case, so "Patch.EXE" counts as an executable. Any other extension gives
// content_none.
download_content content_of(const std::string& name) {
    if (ends_with_ignoring_case(name, ".exe"))
        return content_executable;
    if (ends_with_ignoring_case(name, ".bpk"))
        return content_package;
    if (ends_with_ignoring_case(name, ".torrent"))
        return content_torrent;
    return content_none;
}

version_answer parse_version_answer(std::string_view body) {
    version_answer answer;
    // When the body has no newline, find returns npos and the whole body is taken.
    std::string_view first_line = body.substr(0, body.find('\n'));
    // Keeps at most 255 characters.
    if (first_line.size() > 255)
        first_line = first_line.substr(0, 255);
    answer.response_text.assign(first_line.data(), first_line.size());
    const std::string& text = answer.response_text;

    if (text.find("malformed query") != std::string::npos) {
        answer.kind = version_answer::malformed_query;
        return answer;
    }
    if (text == "<you use the latest version!>") {
        answer.kind = version_answer::latest_version;
        return answer;
    }
    if (text == "<server maintenance!>") {
        answer.kind = version_answer::server_maintenance;
        return answer;
    }

    // Both the file name and the URL split must succeed.
    std::optional<std::string> name = file_name_of_url(text);
    if (!name || !split_url(text)) {
        answer.kind = version_answer::invalid_url;
        return answer;
    }
    answer.content = content_of(*name);
    if (answer.content == content_none) {
        answer.kind = version_answer::invalid_extension;
        return answer;
    }
    if (answer.content == content_torrent) {
        // The package that the torrent carries keeps the name without ".torrent".
        name->resize(name->size() - std::strlen(".torrent"));
        // ".torrent" leaves "" and "..torrent" leaves ".", neither of which names a file.
        if (name->empty() || *name == "." || *name == "..") {
            answer.kind = version_answer::bad_torrent_name;
            return answer;
        }
    }
    answer.name = *name;
    answer.kind = version_answer::download;
    return answer;
}

}  // namespace brennamor_updater
