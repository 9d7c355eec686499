// brennamor_launcher: a console launcher for the updater. It shows what the
// updater reports, answers its questions and sends it commands. Launcher authors
// can read it to learn the pipe protocol; the end-to-end tests drive it.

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

#include "quelno/platform/process.h"
#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"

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

volatile sig_atomic_t g_interrupts = 0;
void on_interrupt(int) { g_interrupts = g_interrupts + 1; }

struct options {
    std::string updater;
    std::string game = "brennamor";
    std::string answer;
    std::string download_type;
    long port = -1;
    long long upload_limit = -1;
    std::string seeding_debug;
    double abort_after = -1;
    bool stay = false;
    bool plain = false;
    std::vector<std::string> arguments;
};

bool parse(int argc, char** argv, options& o) {
    int i = 1;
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
    explicit console(bool plain) : m_plain(plain || !::isatty(STDOUT_FILENO)) {}

    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        end_bar();
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::putchar('\n');
        std::fflush(stdout);
    }

    void progress(const launcher::event& e) {
        std::uint64_t left = e.seconds_left;
        const bool unknown = left == ~0ull || (left == 0 && e.rate == 0);
        if (left == 0 && e.rate != 0 && e.total > e.done)
            left = (e.total - e.done) / e.rate;
        const double share = e.total != 0 ? static_cast<double>(e.done) / static_cast<double>(e.total) : 0.0;
        char text[200];
        std::snprintf(text, sizeof text, "%5.1f%%  %s / %s  %s/s  %s left", share * 100.0, size_text(e.done).c_str(),
                      size_text(e.total).c_str(), size_text(e.rate).c_str(),
                      unknown ? "?" : time_text(left).c_str());
        if (m_plain) {
            const auto now = std::chrono::steady_clock::now();
            if (now - m_last_plain < std::chrono::seconds(1) && e.done != e.total)
                return;
            m_last_plain = now;
            std::printf("progress %s\n", text);
        } else {
            constexpr int width = 30;
            const int filled = static_cast<int>(share * width);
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
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Starts the updater and waits until it connects. The updater either connects
// or ends (it cannot open the pipe, or was told not to use it); the exit code
// to return when it did not connect.
std::optional<int> connect_updater(launcher::launcher_session& session, const options& o, console& out) {
    std::string error;
    if (!session.listen(o.game, error) || !session.start_updater(o.updater, o.arguments, error)) {
        std::fprintf(stderr, "brennamor_launcher: %s\n", error.c_str());
        return 2;
    }
    for (int waited = 0; waited < 30000; waited += 100) {
        if (session.accept(100))
            return std::nullopt;
        if (auto code = session.wait_exit(0)) {
            out.line("updater ended without connecting, exit code %d", *code);
            return *code;
        }
    }
    std::fprintf(stderr, "brennamor_launcher: the updater did not connect\n");
    return 2;
}

void send_initial_commands(launcher::launcher_session& session, const options& o) {
    if (!o.download_type.empty())
        session.send(launcher::encode_switch_download_type(o.download_type == "torrent" ? 0 : 1));
    if (o.port >= 0)
        session.send(launcher::encode_change_port(static_cast<std::uint16_t>(o.port)));
    if (o.upload_limit >= 0)
        session.send(launcher::encode_upload_limit(static_cast<std::uint64_t>(o.upload_limit)));
    if (!o.seeding_debug.empty())
        session.send(launcher::encode_seeding_debug(o.seeding_debug == "on"));
}

// The connected run: the updater's messages shown, its questions answered, the
// user's lines and Ctrl-C turned into commands.
class interaction {
public:
    interaction(launcher::launcher_session& session, const options& o, console& out)
        : m_session(session), m_options(o), m_out(out) {}

    void run() {
        while (m_session.connection() >= 0) {
            if (!handle_interrupts())
                break;
            send_abort_when_due();
            pollfd fds[2] = {{m_session.connection(), POLLIN, 0}, {m_terminal ? STDIN_FILENO : -1, POLLIN, 0}};
            const int ready = ::poll(fds, 2, 100);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0)
                continue;
            if (fds[1].revents & POLLIN)
                read_terminal();
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (!read_message())
                break;
        }
    }

private:
    void answer(bool yes) {
        m_session.send(launcher::encode_command(yes ? launcher::msg_answer_yes : launcher::msg_answer_no));
        m_out.line("answered %s", yes ? "yes" : "no");
        m_asking = false;
    }

    void command(const std::string& text) {
        if (m_asking && (text == "y" || text == "yes" || text == "n" || text == "no"))
            return answer(text[0] == 'y');
        if (text == "abort") m_session.send(launcher::encode_command(launcher::msg_abort));
        else if (text == "torrent") m_session.send(launcher::encode_switch_download_type(0));
        else if (text == "http") m_session.send(launcher::encode_switch_download_type(1));
        else if (text.rfind("port ", 0) == 0) m_session.send(launcher::encode_change_port(static_cast<std::uint16_t>(std::strtol(text.c_str() + 5, nullptr, 10))));
        else if (text.rfind("limit ", 0) == 0) m_session.send(launcher::encode_upload_limit(std::strtoull(text.c_str() + 6, nullptr, 10)));
        else if (text == "debug on" || text == "debug off") m_session.send(launcher::encode_seeding_debug(text == "debug on"));
        else if (text == "quit") m_session.close_pipe();
        else if (!text.empty()) m_out.line("commands: abort, torrent, http, port N, limit N, debug on|off, quit");
    }

    // The first Ctrl-C asks the updater to abort; a second closes the pipe (false: stop).
    bool handle_interrupts() {
        if (g_interrupts <= m_handled_interrupts)
            return true;
        m_handled_interrupts = g_interrupts;
        if (m_handled_interrupts == 1) {
            m_out.line("interrupted: asking the updater to abort");
            m_session.send(launcher::encode_command(launcher::msg_abort));
            return true;
        }
        m_session.close_pipe();
        return false;
    }

    void send_abort_when_due() {
        if (m_options.abort_after < 0 || m_abort_sent ||
            std::chrono::steady_clock::now() - m_started <= std::chrono::duration<double>(m_options.abort_after))
            return;
        m_abort_sent = true;
        m_out.line("sending abort");
        m_session.send(launcher::encode_command(launcher::msg_abort));
    }

    void read_terminal() {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        for (ssize_t k = 0; k < n; ++k) {
            if (chunk[k] == '\n') {
                command(m_input);
                m_input.clear();
            } else {
                m_input += chunk[k];
            }
        }
    }

    // false when the pipe gave no packet.
    bool read_message() {
        std::vector<std::uint8_t> body;
        if (m_session.read_packet(body, 5000) != launcher::launcher_session::read_result::packet)
            return false;
        const auto e = launcher::decode(body.data(), body.size());
        if (!e)
            m_out.line("(malformed message, %zu bytes)", body.size());
        else
            show(*e);
        return true;
    }

    void show(const launcher::event& e) {
        switch (e.id) {
        case launcher::msg_progress:
            m_out.progress(e);
            break;
        case launcher::msg_state:
            m_out.line("state: %s (%u)", launcher::state_name(e.state), e.state);
            if (final_state(e.state) && !m_options.stay)
                m_session.close_pipe();
            break;
        case launcher::msg_error:
            m_out.line("error: %s", e.text.c_str());
            break;
        case launcher::msg_installer_ready:
            m_out.line("installer ready: %s", launcher::to_utf8(e.wide).c_str());
            break;
        case launcher::msg_not_enough_disk_space:
        case launcher::msg_port_is_busy:
        case launcher::msg_port_is_ok:
            m_out.line("%s: %s, %s free (type %u)", launcher::message_name(e.id), launcher::to_utf8(e.disk.path).c_str(),
                       size_text(e.disk.free_bytes).c_str(), e.disk.error_type);
            break;
        case launcher::msg_seeding_info:
            m_out.line("seeding: status %u/%u, upload limit %u", e.seeding.first_status, e.seeding.second_status,
                       e.seeding.upload_limit);
            break;
        case launcher::msg_question:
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
            if (!e.text.empty())
                m_out.line("%s: %s", launcher::message_name(e.id), e.text.c_str());
            else
                m_out.line("%s", launcher::message_name(e.id));
            break;
        }
    }

    launcher::launcher_session& m_session;
    const options& m_options;
    console& m_out;
    const bool m_terminal = ::isatty(STDIN_FILENO) == 1;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    bool m_asking = false;
    bool m_abort_sent = false;
    int m_handled_interrupts = 0;
    std::string m_input;
};

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o))
        return 2;
    install_signal_handlers();

    console out(o.plain);
    launcher::launcher_session session;
    if (const std::optional<int> ended = connect_updater(session, o, out))
        return *ended;
    send_initial_commands(session, o);
    interaction(session, o, out).run();

    session.close_pipe();
    const auto code = session.wait_exit(60000);
    if (!code) {
        std::fprintf(stderr, "brennamor_launcher: the updater did not end\n");
        return 2;
    }
    out.line("updater exit code %d", *code);
    return *code;
}
