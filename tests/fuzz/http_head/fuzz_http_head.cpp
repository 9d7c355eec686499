// The status line and header parser over any bytes a server might send.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quelno/network_core/http_response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quelno::network_core;
    const std::string_view head(reinterpret_cast<const char*>(data), size);

    const http_status_line line = parse_status_line(head);
    // The parsed length may not pass the input's end, and a valid status line consumes at least
    // one byte.
    if (line.length > head.size() || (line.valid && line.length == 0))
        __builtin_trap();
    // A valid line needs an "HTTP/" marker somewhere in the input.
    if (line.valid && head.find("HTTP/") == std::string_view::npos)
        __builtin_trap();

    http_headers headers;
    const char* failure = nullptr;
    const bool ok = read_headers(head.substr(line.length), headers, failure);
    // A failed parse must give a nonempty reason.
    if (!ok && (failure == nullptr || failure[0] == '\0'))
        __builtin_trap();
    // A satisfiable Content-Range must have first no greater than last.
    if (ok && headers.has_content_range && !headers.range_unsatisfied && headers.range_first > headers.range_last)
        __builtin_trap();
    // content_length stays 0 unless the header was present.
    if (ok && !headers.has_content_length && headers.content_length != 0)
        __builtin_trap();
    return 0;
}
