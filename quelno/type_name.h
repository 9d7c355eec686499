#pragma once
// The compiler's spelling of a type, for reports that name a template instance.

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace quelno {

template <typename T>
constexpr std::string_view type_name() noexcept {
    std::string_view name = __PRETTY_FUNCTION__;
    // "constexpr std::string_view quelno::type_name() [with T = int; ...]"
    const std::size_t start = name.find("T = ");
    if (start == std::string_view::npos)
        return "?";
    name.remove_prefix(start + 4);
    const std::size_t stop = name.find_first_of(";]");
    return name.substr(0, stop);
}

// prefix + type + suffix into a bounded buffer; never overruns.
inline void format_function_name(char* out, std::size_t size, const char* prefix, std::string_view type,
                                 const char* suffix) noexcept {
    std::snprintf(out, size, "%s%.*s%s", prefix, static_cast<int>(type.size()), type.data(), suffix);
}

}  // namespace quelno
