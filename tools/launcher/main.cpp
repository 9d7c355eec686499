// brennamor_launcher: a console launcher for the updater, on libbrennamor_launcher.
// It shows what the updater reports, answers its questions and sends it
// commands. Launcher authors can read it as an example of the library; the
// end-to-end tests drive it.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brennamor_launcher.h"
#include "quelno/platform/process.h"
#include "tools/launcher/launcher_protocol.h"

namespace {

const char help_text[] =
    "usage: brennamor_launcher [options] -- ACTION [ARGUMENTS...]\n"
    "Starts brennamor_updater with ACTION, the pipe name, then ARGUMENTS, and shows the run.\n"
    "\n"
    "options:\n"
    "  --updater PATH          the updater executable (default: brennamor_updater beside this program)\n"
    "  --game NAME             game name carried in the pipe name (default: brennamor)\n"
    "  --answer yes|no         answer every question so (default: ask on the terminal, else no)\n"
    "  --download-type torrent|http   switch the download type once connected\n"
    "  --port N                change the listen port once connected\n"
    "  --upload-limit N        set the seeding upload limit once connected\n"
    "  --seeding-debug on|off  seeding reports every second\n"
    "  --abort-after SECONDS   send abort after this long\n"
    "  --stay                  keep the pipe open after a final state (until Ctrl-C)\n"
    "  --plain                 line output without a progress bar\n"
    "  -h, --help              this text\n"
    "\n"
    "While it runs, type a line: abort, torrent, http, port N, limit N, debug on|off, quit.\n"
    "Ctrl-C sends abort; a second Ctrl-C closes the pipe. The exit code is the updater's.\n";

// Written by the signal handler and read by the main loop. volatile sig_atomic_t is the type a
// handler may safely write.
volatile sig_atomic_t g_interrupts = 0;
// The handler only counts; handle_interrupts compares the count with how many interrupts it has
// already acted on.
void on_interrupt(int) { g_interrupts = g_interrupts + 1; }

struct options {
    std::string updater;
    std::string game = "brennamor";
    std::string answer;
    std::string download_type;
    // -1 in port, upload_limit and abort_after means the option was not given.
    // send_initial_commands and send_abort_when_due test the sign.
    long port = -1;
    long long upload_limit = -1;
    std::string seeding_debug;
    double abort_after = -1;
    bool stay = false;
    bool plain = false;
    std::vector<std::string> arguments;
};

// Options come first. "--", or the first word that is not a known option, starts ACTION and its
// arguments. Returns false, and main exits with 2, on a missing value, no action, or a bad
// --answer or --download-type.
bool parse(int argc, char** argv, options& o) {
    int i = 1;
    // Moves i onto the value, so the loop's ++i continues with the next option.
    const auto value = [&](const char* name) -> const char* {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "brennamor_launcher: %s needs a value\n", name);
            return nullptr;
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = nullptr;
        if (a == "--") {
            ++i;
            break;
        } else if (a == "-h" || a == "--help") {
            std::fputs(help_text, stdout);
            // Help prints and exits with 0 at once, whatever else follows.
            std::exit(0);
        } else if (a == "--stay") {
            o.stay = true;
        } else if (a == "--plain") {
            o.plain = true;
        } else if (a == "--updater" || a == "--game" || a == "--answer" || a == "--download-type" || a == "--port" ||
                   a == "--upload-limit" || a == "--seeding-debug" || a == "--abort-after") {
            if ((v = value(a.c_str())) == nullptr)
                return false;
            if (a == "--updater") o.updater = v;
            else if (a == "--game") o.game = v;
            else if (a == "--answer") o.answer = v;
            else if (a == "--download-type") o.download_type = v;
            else if (a == "--port") o.port = std::strtol(v, nullptr, 10);
            else if (a == "--upload-limit") o.upload_limit = std::strtoll(v, nullptr, 10);
            else if (a == "--seeding-debug") o.seeding_debug = v;
            else o.abort_after = std::strtod(v, nullptr);
        } else {
            // An unknown word ends option parsing and becomes the action. So in "install --game
            // x", "--game x" goes to the updater.
            break;
        }
    }
    for (; i < argc; ++i)
        o.arguments.emplace_back(argv[i]);
    if (o.arguments.empty()) {
        std::fputs(help_text, stderr);
        return false;
    }
    if (!o.answer.empty() && o.answer != "yes" && o.answer != "no") {
        std::fprintf(stderr, "brennamor_launcher: --answer takes yes or no\n");
        return false;
    }
    if (!o.download_type.empty() && o.download_type != "torrent" && o.download_type != "http") {
        std::fprintf(stderr, "brennamor_launcher: --download-type takes torrent or http\n");
        return false;
    }
    // The default updater is the one beside this program if it exists; otherwise the build-tree
    // path is used as it is, and start reports the error if that path is missing too.
    if (o.updater.empty()) {
        const std::filesystem::path self = quelno::platform::executable_path();
        const std::filesystem::path beside = self.parent_path() / "brennamor_updater";
        // In the build tree the launcher is in tools/launcher/ and the updater in updater/.
        const std::filesystem::path built = self.parent_path().parent_path().parent_path() / "updater" / "brennamor_updater";
        o.updater = std::filesystem::exists(beside) ? beside.string() : built.string();
    }
    return true;
}

std::string size_text(std::uint64_t bytes) {
    char text[32];
    // Sizes use binary units: 1536 bytes shows as "1.5 KB", and 3 * 2^30 bytes as "3.00 GB".
    if (bytes >= (1ull << 30))
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / (1ull << 30));
    else if (bytes >= (1ull << 20))
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1ull << 20));
    else if (bytes >= 1024)
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    return text;
}

std::string time_text(std::uint64_t seconds) {
    char text[32];
    // 3725 seconds gives "1:02:05", and 125 seconds gives "2:05".
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    return text;
}

class console {
public:
    // When stdout is not a terminal, output is plain lines, as with --plain.
    explicit console(bool plain) : m_plain(plain || !::isatty(STDOUT_FILENO)) {}

    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // A bar still on screen is ended with a newline first, so the text does not overwrite it.
        end_bar();
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::putchar('\n');
        std::fflush(stdout);
    }

    void progress(const brennamor_event& e) {
        std::uint64_t left = e.seconds_left;
        // The time left is shown as "?" when the updater reports all bits set, or reports 0 with a
        // rate of 0.
        const bool unknown = left == ~0ull || (left == 0 && e.rate == 0);
        // A reported 0 with a nonzero rate is replaced by an estimate: 100 MB left at 10 MB/s
        // gives 10 seconds.
        if (left == 0 && e.rate != 0 && e.total > e.done)
            left = (e.total - e.done) / e.rate;
        // A total of 0 shows 0% instead of dividing by zero.
        const double share = e.total != 0 ? static_cast<double>(e.done) / static_cast<double>(e.total) : 0.0;
        char text[200];
        std::snprintf(text, sizeof text, "%5.1f%%  %s / %s  %s/s  %s left", share * 100.0, size_text(e.done).c_str(),
                      size_text(e.total).c_str(), size_text(e.rate).c_str(),
                      unknown ? "?" : time_text(left).c_str());
        if (m_plain) {
            const auto now = std::chrono::steady_clock::now();
            // Plain output prints at most once a second, except that a finished step (done ==
            // total) always prints.
            if (now - m_last_plain < std::chrono::seconds(1) && e.done != e.total)
                return;
            m_last_plain = now;
            std::printf("progress %s\n", text);
        } else {
            constexpr int width = 30;
            // A share of 0.5 fills 15 of the 30 cells. The %.*s precisions take that many
            // characters from each 30-character string.
            const int filled = static_cast<int>(share * width);
            // "\r" redraws the same line, and the trailing spaces clear what is left of a longer
            // earlier text.
            std::printf("\r[%.*s%.*s] %s   ", filled, "##############################", width - filled,
                        "------------------------------", text);
            m_bar_shown = true;
        }
        std::fflush(stdout);
    }

private:
    void end_bar() {
        if (m_bar_shown)
            std::putchar('\n');
        m_bar_shown = false;
    }

    bool m_plain;
    bool m_bar_shown = false;
    std::chrono::steady_clock::time_point m_last_plain{};
};

// States after which the updater does nothing more worth watching: the pipe is closed then.
bool final_state(std::uint8_t state) {
    // On any of these states, show closes the pipe unless --stay is given.
    switch (state) {
    case launcher::state_failed:
    case launcher::state_invalid_arguments:
    case launcher::state_installer_downloaded:
    case launcher::state_latest_version:
    case launcher::state_aborted:
    case launcher::state_installed:
    case launcher::state_uninstalled:
    case launcher::state_copied:
    case launcher::state_server_maintenance: return true;
    default: return false;
    }
}

void install_signal_handlers() {
    // SIGPIPE is ignored below, so a write to a pipe the updater has closed fails with an error
    // that send reports, instead of ending this process.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Commands the options ask for, sent once the updater has connected.
void send_initial_commands(brennamor_launcher* session, const options& o) {
    // Runs once, when the connection is first seen. Failures are not checked; they show only
    // through brennamor_launcher_error.
    if (!o.download_type.empty())
        brennamor_launcher_switch_download_type(session, o.download_type == "torrent" ? 0 : 1);
    if (o.port >= 0)
        brennamor_launcher_change_port(session, static_cast<std::uint16_t>(o.port));
    if (o.upload_limit >= 0)
        brennamor_launcher_set_upload_limit(session, static_cast<std::uint64_t>(o.upload_limit));
    if (!o.seeding_debug.empty())
        brennamor_launcher_seeding_reports(session, o.seeding_debug == "on" ? 1 : 0);
}

// The run, on libbrennamor_launcher as any launcher would use it: the
// updater's messages shown, its questions answered, the user's lines and
// Ctrl-C turned into commands, until its exit.
class interaction {
public:
    interaction(brennamor_launcher* session, const options& o, console& out)
        : m_session(session), m_options(o), m_out(out) {}

    // The updater's exit code, or 2 when it did not connect or did not end in time.
    int run() {
        // Each pass handles Ctrl-C, the timed abort and typed input, then waits up to 100 ms for
        // an event, so input and signals are looked at about ten times a second.
        brennamor_event e;
        for (;;) {
            handle_interrupts();
            send_abort_when_due();
            if (m_terminal)
                read_terminal();
            const int result = brennamor_launcher_next_event(m_session, 100, &e);
            // A new connection shows only through brennamor_launcher_connected, because next_event
            // returns TIMEOUT on connecting.
            if (!m_connected && brennamor_launcher_connected(m_session) == 1) {
                m_connected = true;
                send_initial_commands(m_session, m_options);
            }
            if (result == BRENNAMOR_TIMEOUT) {
                if (const std::optional<int> gave_up = overdue())
                    return *gave_up;
                continue;
            }
            // Reached only if next_event is called again after the exit was reported; the run is
            // then given up with 2.
            if (result == BRENNAMOR_ENDED)
                return 2;
            // Errors are printed and the loop goes on. A bad message is skipped; after a protocol
            // error the pipe is closed and later calls wait for the exit.
            if (result != BRENNAMOR_OK) {
                m_out.line("(%s)", brennamor_launcher_error(m_session));
                continue;
            }
            if (e.kind == BRENNAMOR_EVENT_EXIT) {
                if (!m_connected)
                    m_out.line("updater ended without connecting, exit code %d", e.exit_code);
                else
                    m_out.line("updater exit code %d", e.exit_code);
                // The updater's exit code becomes this program's exit code.
                return e.exit_code;
            }
            show(e);
        }
    }

private:
    // An updater that never connects, or does not end once the pipe is closed, is given up.
    std::optional<int> overdue() {
        const auto now = std::chrono::steady_clock::now();
        // Both limits are measured from construction: 30 seconds without a connection, or 60
        // seconds after the first close without an exit.
        if (!m_connected && now - m_started > std::chrono::seconds(30)) {
            std::fprintf(stderr, "brennamor_launcher: the updater did not connect\n");
            return 2;
        }
        if (m_closed_at && now - *m_closed_at > std::chrono::seconds(60)) {
            std::fprintf(stderr, "brennamor_launcher: the updater did not end\n");
            return 2;
        }
        return std::nullopt;
    }

    void close_pipe() {
        brennamor_launcher_close(m_session);
        // Only the first close sets the time, so later closes do not restart the 60-second wait.
        if (!m_closed_at)
            m_closed_at = std::chrono::steady_clock::now();
    }

    void answer(bool yes) {
        brennamor_launcher_answer(m_session, yes ? 1 : 0);
        m_out.line("answered %s", yes ? "yes" : "no");
        // Clears the pending question, so a later "y" or "n" gets the command list instead of
        // being sent as an answer.
        m_asking = false;
    }

    void command(const std::string& text) {
        // y and n are taken as answers only while a question is pending.
        if (m_asking && (text == "y" || text == "yes" || text == "n" || text == "no"))
            return answer(text[0] == 'y');
        if (text == "abort") brennamor_launcher_abort(m_session);
        else if (text == "torrent") brennamor_launcher_switch_download_type(m_session, 0);
        else if (text == "http") brennamor_launcher_switch_download_type(m_session, 1);
        else if (text.rfind("port ", 0) == 0) brennamor_launcher_change_port(m_session, static_cast<std::uint16_t>(std::strtol(text.c_str() + 5, nullptr, 10)));
        else if (text.rfind("limit ", 0) == 0) brennamor_launcher_set_upload_limit(m_session, std::strtoull(text.c_str() + 6, nullptr, 10));
        else if (text == "debug on" || text == "debug off") brennamor_launcher_seeding_reports(m_session, text == "debug on" ? 1 : 0);
        else if (text == "quit") close_pipe();
        else if (!text.empty()) m_out.line("commands: abort, torrent, http, port N, limit N, debug on|off, quit");
    }

    // The first Ctrl-C asks the updater to abort; a second closes the pipe.
    void handle_interrupts() {
        // Several Ctrl-C presses between passes are handled together. Going from 0 to 2 closes the
        // pipe at once without sending an abort.
        if (g_interrupts <= m_handled_interrupts)
            return;
        m_handled_interrupts = g_interrupts;
        if (m_handled_interrupts == 1) {
            m_out.line("interrupted: asking the updater to abort");
            brennamor_launcher_abort(m_session);
            return;
        }
        close_pipe();
    }

    void send_abort_when_due() {
        // Sent once, only while connected, and only after abort_after seconds since construction,
        // a span that includes the wait for the connection.
        if (m_options.abort_after < 0 || m_abort_sent || !m_connected ||
            std::chrono::steady_clock::now() - m_started <= std::chrono::duration<double>(m_options.abort_after))
            return;
        m_abort_sent = true;
        m_out.line("sending abort");
        brennamor_launcher_abort(m_session);
    }

    // What the user typed, without waiting for more.
    void read_terminal() {
        pollfd terminal{STDIN_FILENO, POLLIN, 0};
        // A zero timeout means this never blocks the event loop.
        if (::poll(&terminal, 1, 0) <= 0 || !(terminal.revents & POLLIN))
            return;
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // A line may span several reads, and m_input keeps the partial line. A read returning 0 or
        // -1 adds nothing.
        for (ssize_t k = 0; k < n; ++k) {
            if (chunk[k] == '\n') {
                command(m_input);
                m_input.clear();
            } else {
                m_input += chunk[k];
            }
        }
    }

    void show(const brennamor_event& e) {
        switch (e.id) {
        case launcher::msg_progress:
            m_out.progress(e);
            break;
        case launcher::msg_state:
            m_out.line("state: %s (%d)", brennamor_state_name(e.state), e.state);
            // Closing the pipe on a final state lets the updater end, and its exit event then ends
            // the run.
            if (final_state(static_cast<std::uint8_t>(e.state)) && !m_options.stay)
                close_pipe();
            break;
        case launcher::msg_error:
            m_out.line("error: %s", e.text);
            break;
        case launcher::msg_installer_ready:
            m_out.line("installer ready: %s", e.text);
            break;
        case launcher::msg_not_enough_disk_space:
        case launcher::msg_port_is_busy:
        case launcher::msg_port_is_ok:
            m_out.line("%s: %s, %s free (type %d)", brennamor_message_name(e.id), e.text, size_text(e.free_bytes).c_str(),
                       e.error_type);
            break;
        case launcher::msg_seeding_info:
            m_out.line("seeding: status %u/%u, upload limit %u", e.seeding_first_status, e.seeding_second_status,
                       e.seeding_upload_limit);
            break;
        case launcher::msg_question:
            // --answer takes precedence. Without it, a terminal user is asked, and anything else
            // answers no at once.
            if (!m_options.answer.empty()) {
                answer(m_options.answer == "yes");
            } else if (m_terminal) {
                m_asking = true;
                m_out.line("question: retry? [y/n]");
            } else {
                answer(false);
            }
            break;
        default:
            if (e.text[0] != '\0')
                m_out.line("%s: %s", brennamor_message_name(e.id), e.text);
            else
                m_out.line("%s", brennamor_message_name(e.id));
            break;
        }
    }

    brennamor_launcher* m_session;
    const options& m_options;
    console& m_out;
    // Checked once. Without a terminal on stdin there is no typed input, and questions are
    // answered no.
    const bool m_terminal = ::isatty(STDIN_FILENO) == 1;
    // The starting point for the connect timeout and for --abort-after.
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> m_closed_at;
    bool m_connected = false;
    bool m_asking = false;
    bool m_abort_sent = false;
    // How many interrupts have been acted on, compared with g_interrupts.
    int m_handled_interrupts = 0;
    std::string m_input;
};

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o))
        return 2;
    install_signal_handlers();

    // Receives create's reason when it fails.
    char error[512];
    brennamor_launcher* session = brennamor_launcher_create(o.game.c_str(), error, sizeof error);
    if (session == nullptr) {
        std::fprintf(stderr, "brennamor_launcher: %s\n", error);
        return 2;
    }
    // These pointers point into o.arguments, which lives until main returns, so they stay valid
    // for the start call.
    std::vector<const char*> arguments;
    for (const std::string& a : o.arguments)
        arguments.push_back(a.c_str());
    // No extra environment entries are given, so the updater gets this process's environment
    // unchanged.
    if (brennamor_launcher_start(session, o.updater.c_str(), arguments.data(), arguments.size(), nullptr, 0) !=
        BRENNAMOR_OK) {
        std::fprintf(stderr, "brennamor_launcher: %s\n", brennamor_launcher_error(session));
        brennamor_launcher_destroy(session);
        return 2;
    }
    console out(o.plain);
    const int code = interaction(session, o, out).run();
    // Runs also when run gave up on the updater; the header states that destroy kills an updater
    // that is still running.
    brennamor_launcher_destroy(session);
    return code;
}
