#pragma once
// Questions and messages for a person when no launcher can be asked. On a
// terminal they are asked there; without one the answer is Cancel (or OK for
// a plain message). The platform only asks: callers log and decide presets.

#include <optional>

namespace quelno::platform {

enum class prompt_buttons { ok, retry_cancel };
enum class prompt_answer { ok, retry, cancel };

// preset, when given, is the answer of a Retry/Cancel prompt without asking
// (scripts and tests fix it); the text is still shown on stderr.
prompt_answer user_prompt(const char* caption, const char* text, prompt_buttons buttons,
                          std::optional<prompt_answer> preset = std::nullopt);

// Both stdin and stderr are a terminal: a person can be asked there.
bool interactive_terminal() noexcept;

}  // namespace quelno::platform
