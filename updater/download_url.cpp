/*
 * Derives from a download URL the file name to save under and the host, port and path to fetch;
 * each returns nothing rather than a part the fetch could not use.
 */
#include "updater/download_url.h"

#include "quelno/network_core/http_client.h"

namespace brennamor_updater {


std::optional<std::string> file_name_of_url(const std::string& url) {
    // The name is whatever follows the last slash anywhere in the URL, so "a/b.pkg" gives "b.pkg",
    // and a URL ending in "/" gives nothing.
    const std::size_t slash = url.rfind('/');
    if (slash == std::string::npos || slash + 1 == url.size())
        return std::nullopt;
    std::string name = url.substr(slash + 1);
    // The name becomes a file in the downloads folder: it may not name a folder
    // or carry a separator that the platform would honour.
    if (name == "." || name == ".." || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    return name;
}

std::optional<url_parts> split_url(const std::string& url) {
    static const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    const std::string rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    const std::string host_and_port = rest.substr(0, slash);
    url_parts parts;
    // With no slash after the host, the whole rest is host and port: "host:8080" gives port "8080"
    // and path "/".
    parts.path = slash == std::string::npos ? "/" : rest.substr(slash);
    const std::size_t colon = host_and_port.find(':');
    if (colon == std::string::npos) {
        parts.host = host_and_port;
        // "http" is a service name that stands for the scheme's default port.
        parts.port = "http";
    } else {
        parts.host = host_and_port.substr(0, colon);
        parts.port = host_and_port.substr(colon + 1);
    }
    if (parts.host.empty() || parts.port.empty() || !quelno::network_core::usable_port_text(parts.port))
        return std::nullopt;
    return parts;
}

}  // namespace brennamor_updater
