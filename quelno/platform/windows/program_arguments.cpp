#include "quelno/platform/program_arguments.h"

#include <windows.h>

#include <shellapi.h>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

program_arguments::program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // The C runtime split the same command line; should the two disagree,
    // the runtime's split is kept rather than arguments shifted.
    if (wide != nullptr && count == argc) {
        for (int i = 0; i < count; ++i)
            m_text.push_back(windows::narrow(wide[i]));
    } else {
        m_text.assign(argv, argv + argc);
    }
    LocalFree(wide);
    point_at_text();
}

}  // namespace quelno::platform
