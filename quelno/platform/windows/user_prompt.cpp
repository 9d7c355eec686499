/*
 * Shows a message box with either OK or Retry and Cancel and maps the pressed button to a prompt
 * answer. A preset answer applies only to Retry and Cancel, and no box is shown when the process
 * has no visible window station or an environment variable turns windows off.
 */
#include "quelno/platform/user_prompt.h"

#include <windows.h>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

// A window can be shown when the process sits on an interactive desktop; a
// service or a session without one gets the preset or Cancel.
bool interactive_terminal() noexcept {
    HWINSTA station = ::GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    // The environment variable turns windows off whenever it exists, even with an empty value.
    return station != nullptr &&
           ::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) != 0 &&
           (flags.dwFlags & WSF_VISIBLE) != 0 && ::GetEnvironmentVariableW(L"BRENNAMOR_NO_WINDOWS", nullptr, 0) == 0;
}

prompt_answer user_prompt(const char* caption, const char* text, prompt_buttons buttons,
                          std::optional<prompt_answer> preset) {
    // Any preset other than retry is answered as cancel.
    if (buttons == prompt_buttons::retry_cancel && preset)
        return *preset == prompt_answer::retry ? prompt_answer::retry : prompt_answer::cancel;
    // With no desktop, an OK box counts as acknowledged and a Retry and Cancel box as cancelled.
    if (!interactive_terminal())
        return buttons == prompt_buttons::ok ? prompt_answer::ok : prompt_answer::cancel;
    const std::wstring wide_caption = windows::widen(caption);
    const std::wstring wide_text = windows::widen(text);
    const UINT style = (buttons == prompt_buttons::ok ? MB_OK | MB_ICONINFORMATION : MB_RETRYCANCEL | MB_ICONWARNING) |
                       MB_SETFOREGROUND | MB_TOPMOST;
    const int answer = ::MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), style);
    // An OK box answers ok whatever MessageBoxW returned, including a failure.
    if (buttons == prompt_buttons::ok)
        return prompt_answer::ok;
    return answer == IDRETRY ? prompt_answer::retry : prompt_answer::cancel;
}

}  // namespace quelno::platform
