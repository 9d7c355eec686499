/*
 * Keeps the crash reporter's settings and file list in one static record that the exported BT_
 * setters fill. On a fatal signal, the handler turns that record into a report folder. It picks
 * the folder and writes report.txt from the settings, the crash lines of the first ".log" file and
 * the user message. It then copies every added file into the folder and, when the support server
 * resolved at setup, posts report.txt followed by the original files. Setters must run before the
 * crash, and nothing is reported until BT_InstallSehFilter has installed the handler.
 */
#include "tools/bugtrap/bugtrap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "quelno/debug/report_files.h"
#include "quelno/platform/fd_io.h"
#include "tools/bugtrap/crash_lines.h"
#include "tools/bugtrap/report_upload.h"

namespace {

using bugtrap::write_crash_lines;

// Bounds the file list; on_crash hands post_report at most this many files plus report.txt.
constexpr int max_files = 8;
constexpr std::size_t path_size = 4096;
constexpr std::size_t setting_size = 256;

// Everything is kept in fixed buffers: the report is written after a crash,
// when the heap may be unusable.
struct reporter {
    // Every text setting is cut to setting_size - 1 characters by copy_text.
    char application[setting_size] = "";
    char version[setting_size] = "";
    char email[setting_size] = "";
    char support_page[setting_size] = "";
    char server[setting_size] = "";
    std::uint16_t port = 0;
    bugtrap::server_address server_address;
    // Set only by BT_SetSupportServer; on_crash posts only when it is true, using the address
    // resolved at that time.
    bool server_resolved = false;
    char dialog[1024] = "";
    int dialog_kind = 0;
    unsigned format = 0;
    unsigned flags = 0;
    unsigned dump_type = 0;
    unsigned activity = 0;
    char report_folder[path_size] = "";
    char user_message[16384] = "";
    char files[max_files][path_size] = {};
    int file_count = 0;
} g;

// snprintf always terminates and truncates overlong text, and a null text stores an empty string,
// so callers may pass null.
void copy_text(char* destination, std::size_t size, const char* text) {
    std::snprintf(destination, size, "%s", text != nullptr ? text : "");
}

void write_text(int fd, const char* text) { quelno::platform::write_fully(fd, text, std::strlen(text)); }

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Beside the first file (the log copy): its name without the extension, "_report".
bool choose_folder(char* folder, std::size_t size) {
    // A folder given through BT_SetReportFilePath wins; otherwise the name comes from the first
    // added file, and with no files there is no report.
    if (g.report_folder[0] != '\0') {
        copy_text(folder, size, g.report_folder);
        return true;
    }
    if (g.file_count == 0)
        return false;
    copy_text(folder, size, g.files[0]);
    // Example: "/logs/game.log" becomes "/logs/game_report"; a dot before the last slash, as in
    // "/a.b/log", is kept, giving "/a.b/log_report".
    char* dot = std::strrchr(folder, '.');
    if (dot != nullptr && dot > std::strrchr(folder, '/'))
        *dot = '\0';
    const std::size_t length = std::strlen(folder);
    std::snprintf(folder + length, size - length, "_report");
    return true;
}

// The first added path ending in ".log" with at least one character before it; only this file
// supplies crash lines, and it need not be files[0].
const char* first_log_file() {
    for (int i = 0; i < g.file_count; ++i) {
        const std::size_t length = std::strlen(g.files[i]);
        if (length > 4 && std::strcmp(g.files[i] + length - 4, ".log") == 0)
            return g.files[i];
    }
    return nullptr;
}

bool copy_into(const char* from, const char* folder) {
    char to[path_size + 256];
    std::snprintf(to, sizeof to, "%s/%s", folder, base_name(from));
    return quelno::debug::copy_file_contents(from, to);
}

void write_report_text(const char* folder, int signal_number) {
    char path[path_size + 32];
    std::snprintf(path, sizeof path, "%s/report.txt", folder);
    // O_TRUNC replaces a report.txt left by an earlier crash in the same folder.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[2048];
    // One 2048-byte line buffer on the stack; overlong settings are cut by snprintf.
    std::snprintf(line, sizeof line,
                  "application: %s\nversion: %s\nsupport e-mail: %s\nsupport page: %s\nsupport server: %s:%u\n"
                  "activity type: %u\nreport format: %u\nflags: 0x%x\ndump type: 0x%x\nsignal: %d\n",
                  g.application, g.version, g.email, g.support_page, g.server, g.port, g.activity, g.format,
                  g.flags, g.dump_type, signal_number);
    write_text(fd, line);
    for (int i = 0; i < g.file_count; ++i) {
        std::snprintf(line, sizeof line, "file: %s\n", base_name(g.files[i]));
        write_text(fd, line);
    }
    write_text(fd, "\n");
    // What the crash was and where: the log copy's last lines, so that the
    // report read alone (or as uploaded) is enough to start from.
    if (const char* log = first_log_file())
        if (write_crash_lines(log, fd))
            write_text(fd, "\n");
    // The user message goes last, after the settings, the file names and the crash lines.
    write_text(fd, g.user_message);
    ::close(fd);
}

// Runs as the SA_SIGINFO handler. It uses only fixed buffers, stack memory and system calls,
// because the heap may be unusable after a crash.
void on_crash(int signal_number, siginfo_t*, void*) {
    char folder[path_size];
    if (!choose_folder(folder, sizeof folder))
        return;
    // EEXIST is accepted, so a folder left by an earlier crash is reused.
    if (::mkdir(folder, 0755) != 0 && errno != EEXIST)
        return;
    write_report_text(folder, signal_number);
    for (int i = 0; i < g.file_count; ++i)
        copy_into(g.files[i], folder);
    // Only activity type 1 also prints the folder path on stderr.
    if (g.activity == 1) {
        char line[path_size + 64];
        std::snprintf(line, sizeof line, "%s crashed; the crash report is in %s\n", g.application, folder);
        write_text(STDERR_FILENO, line);
    }
    // Without a resolved server the report stays on disk only.
    if (!g.server_resolved)
        return;
    char report[path_size + 32];
    std::snprintf(report, sizeof report, "%s/report.txt", folder);
    // report.txt goes first, then the original paths rather than the copies; file_count + 1 never
    // exceeds max_files + 1, the array's size.
    const char* files[max_files + 1] = {report};
    for (int i = 0; i < g.file_count; ++i)
        files[i + 1] = g.files[i];
    bugtrap::post_report(g.server_address, g.server, g.application, files, g.file_count + 1);
}

}  // namespace

// Does nothing.
void BT_CallCppFilter() {}

void BT_SetUserMessage(const char* text) { copy_text(g.user_message, sizeof g.user_message, text); }

void BT_InstallSehFilter() {
    // SA_ONSTACK runs the handler on the thread's alternate signal stack when one is set, so a
    // stack overflow can still be reported; SA_SIGINFO selects the three-argument handler.
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // SIGTERM is in the list, so an ordinary termination request also writes a report.
    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGTERM})
        ::sigaction(signal_number, &action, nullptr);
}

void BT_SetDialogMessage(int kind, const char* text) {
    g.dialog_kind = kind;
    copy_text(g.dialog, sizeof g.dialog, text);
}

void BT_SetAppName(const char* name) { copy_text(g.application, sizeof g.application, name); }
void BT_SetReportFormat(unsigned format) { g.format = format; }
void BT_SetFlags(unsigned flags) { g.flags = flags; }
void BT_SetDumpType(unsigned type) { g.dump_type = type; }
void BT_SetSupportEMail(const char* address) { copy_text(g.email, sizeof g.email, address); }
void BT_SetSupportURL(const char* address) { copy_text(g.support_page, sizeof g.support_page, address); }

void BT_SetSupportServer(const char* host, std::uint16_t port) {
    copy_text(g.server, sizeof g.server, host);
    g.port = port;
    // Resolved now: after a crash the resolver (which allocates) may not be usable.
    g.server_resolved = g.server[0] != '\0' && bugtrap::resolve_server(g.server, port, g.server_address);
}

void BT_SetAppVersion(const char* version) { copy_text(g.version, sizeof g.version, version); }
void BT_SetActivityType(unsigned type) { g.activity = type; }

// Null paths, exact duplicates and anything past max_files are dropped silently; the first path
// added names the report folder.
void BT_AddLogFile(const char* path) {
    if (path == nullptr || g.file_count >= max_files)
        return;
    for (int i = 0; i < g.file_count; ++i)
        if (std::strcmp(g.files[i], path) == 0)
            return;
    copy_text(g.files[g.file_count++], path_size, path);
}

void BT_SetReportFilePath(const char* folder) { copy_text(g.report_folder, sizeof g.report_folder, folder); }
