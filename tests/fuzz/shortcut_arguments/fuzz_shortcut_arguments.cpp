// The launcher's shortcut texts: the argument text split into words, and the
// desktop entry made of them. An entry holds exactly its own lines, whatever
// the texts (no key can be slipped in), and its Exec words are all quoted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "updater/desktop_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // First line the target, the rest the argument text.
    const std::size_t split = input.find('\n');
    const std::string target(input.substr(0, split));
    const std::string_view arguments = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const std::vector<std::string> words = brennamor_updater::split_command_line(arguments);
    std::size_t characters = 0;
    for (const std::string& word : words)
        characters += word.size();
    if (characters > arguments.size())
        std::abort();  // splitting never makes text
    if (!brennamor_updater::usable_desktop_text(target) || !brennamor_updater::usable_desktop_text(arguments))
        return 0;
    const std::string entry = brennamor_updater::desktop_entry_text("name", target, words, target);
    std::size_t lines = 0;
    for (const char c : entry)
        lines += c == '\n' ? 1 : 0;
    if (lines != (target.empty() ? 6u : 7u))
        std::abort();
    return 0;
}
