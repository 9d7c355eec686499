#pragma once
// Questions and messages for a person when no launcher can be asked. On a
// terminal they are asked there; without one the text is logged and the
// answer is Cancel (or OK for a plain message).

namespace quelno::platform {

enum class prompt_buttons { ok, retry_cancel };
enum class prompt_answer { ok, retry, cancel };

prompt_answer user_prompt(const char* caption, const char* text, prompt_buttons buttons);

// The answer a prompt takes when nobody can be asked; tests and scripts may fix it.
// (BRENNAMOR_UPDATER_PROMPT_ANSWER, "retry" or "cancel", fixes the answer of a Retry/Cancel prompt.)
// Reads BRENNAMOR_UPDATER_PROMPT_ANSWER ("retry" or "cancel") when set.
bool interactive_terminal() noexcept;

}  // namespace quelno::platform
