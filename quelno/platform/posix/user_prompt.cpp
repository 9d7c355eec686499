/*
 * Shows a message on stderr and gets an answer from stdin. An ok prompt waits for Enter only on a
 * terminal and always returns ok. A retry or cancel prompt uses a preset answer if one is given,
 * cancels when there is no terminal, and otherwise asks until a line starts with r or c.
 */
#include "quelno/platform/user_prompt.h"

#include <unistd.h>

#include <cstdio>

namespace quelno::platform {

// Both must be terminals: the question goes to stderr and the answer comes from stdin.
bool interactive_terminal() noexcept { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

prompt_answer user_prompt(const char* caption, const char* text, prompt_buttons buttons,
                          std::optional<prompt_answer> preset) {
    std::fprintf(stderr, "%s: %s\n", caption, text);
    if (buttons == prompt_buttons::ok) {
        if (interactive_terminal()) {
            std::fprintf(stderr, "[press Enter] ");
            char line[16];
            if (std::fgets(line, sizeof line, stdin) == nullptr)
                std::fputc('\n', stderr);
        }
        return prompt_answer::ok;
    }
    // Scripts and tests may decide the answer; otherwise ask when there is a terminal.
    if (preset) {
        // Any preset other than retry counts as cancel.
        const bool retry = *preset == prompt_answer::retry;
        std::fprintf(stderr, "%s\n", retry ? "Retry" : "Cancel");
        return retry ? prompt_answer::retry : prompt_answer::cancel;
    }
    if (!interactive_terminal())
        return prompt_answer::cancel;
    for (;;) {
        std::fprintf(stderr, "[r]etry or [c]ancel? ");
        char line[16];
        // End of input or a read error cancels instead of asking forever.
        if (std::fgets(line, sizeof line, stdin) == nullptr)
            return prompt_answer::cancel;
        // Only the first character counts; any other line asks again.
        if (line[0] == 'r' || line[0] == 'R')
            return prompt_answer::retry;
        if (line[0] == 'c' || line[0] == 'C')
            return prompt_answer::cancel;
    }
}

}  // namespace quelno::platform
