#pragma once
// The launcher's end of the named pipe on Windows.

#include <windows.h>

#include <string>

namespace launcher {

// The first and only instance of the pipe called name, byte mode, overlapped,
// local clients only, with a DACL that admits this process's user alone (read
// and write). INVALID_HANDLE_VALUE with the reason in GetLastError() when the
// name exists already or the pipe cannot be made.
HANDLE create_launcher_pipe(const std::wstring& name);

}  // namespace launcher
