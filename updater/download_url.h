#pragma once
// The download URL of a version answer: its file name and its parts.

#include <optional>
#include <string>

namespace brennamor_updater {

struct url_parts {
    std::string host;
    std::string port;  // "http" when the URL names none
    std::string path;  // from the first "/" after the host on
};

// The text after the last "/"; nothing when there is no "/" or nothing follows it,
// or when the name would leave its folder ("." or "..").
std::optional<std::string> file_name_of_url(const std::string& url);

// Only plain "http://" URLs are fetched; the host part must not be empty, and a
// numeric port must fit 16 bits.
std::optional<url_parts> split_url(const std::string& url);

}  // namespace brennamor_updater
