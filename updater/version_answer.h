#pragma once
// What the update server's one-line answer says.

#include <string>
#include <string_view>

#include "updater/types.h"

namespace brennamor_updater {

struct version_answer {
    enum kind_type {
        malformed_query,    // the server refused the request
        latest_version,
        server_maintenance,
        invalid_url,        // no usable file name, or not an http:// URL
        invalid_extension,  // neither .exe, .bpk nor .torrent
        bad_torrent_name,   // a .torrent that does not name the package it carries
        download,           // fetch `name` (for a torrent: the package it carries)
    };

    kind_type kind = invalid_url;
    std::string response_text;  // the first line, at most 255 characters
    std::string name;           // the file to have in the downloads folder
    download_content content = content_none;
};

version_answer parse_version_answer(std::string_view body);

// The content a file name stands for, by its extension in any letter case.
download_content content_of(const std::string& name);

}  // namespace brennamor_updater
