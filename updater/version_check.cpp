// Asking the update server whether a newer build exists, and what to fetch.

#include <cstdio>

#include "quelno/platform/errors.h"
#include "updater/log.h"
#include "updater/updater.h"
#include "updater/version_answer.h"

namespace brennamor_updater {

namespace {

// Both intervals re-enter send_version_request through the same retry callback: 3 s after a failed
// request, and 60 s after the server answered "latest" or "maintenance".
constexpr auto version_retry_interval = std::chrono::milliseconds(3000);
constexpr auto version_repeat_interval = std::chrono::milliseconds(60000);
// The request target is formatted into 100 bytes on the launcher's side of the protocol.
constexpr std::size_t max_request_target_length = 99;

// Characters outside the unreserved set would end the query value or the request line.
std::string query_value(const std::string& text) {
    // Percent-encodes every byte outside A–Z, a–z, 0–9 and "-._~". For example, "1.2 beta" becomes
    // "1.2%20beta".
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // "%XX" plus the terminating NUL fills these four bytes exactly. Because c is
            // unsigned, %02X always prints two digits.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

void updater::send_version_request() {
    UPDATER_LOG_INFO("send version request");
    const char* download_type_value = m_options.download == download_type_http ? "http" : "torrent";
    const char* update_type_value = m_options.action == action_full_update ? "full_update" : "update";
    // server_address is split at its first '/'. For example, "host/updates" gives host "host" and
    // path "/updates". With no slash the path is empty, so the target starts at "/?".
    const std::size_t slash = m_options.server_address.find('/');
    const std::string host = m_options.server_address.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : m_options.server_address.substr(slash);
    const std::string target = path + "/?update_type=" + update_type_value + "&version=" + query_value(m_options.version) +
                               "&download_type=" + download_type_value;
    // Only the encoded version has unbounded length, so a long version string is what pushes the
    // target past 99 characters.
    if (target.size() > max_request_target_length) {
        // The server would see a request cut short; asking it cannot succeed.
        m_link.report_error("version request too long (%zu characters): %.120s", target.size(), target.c_str());
        set_state(state_failed);
        return;
    }
    // The reply arrives later in on_version_response. The state becomes checking_version only
    // after the request is issued.
    m_http.get(host.c_str(), m_options.server_service.c_str(), target.c_str(),
               [this](const boost::system::error_code& error, unsigned short status) {
                   on_version_response(error, status);
               },
               {}, nullptr, 0);
    set_state(state_checking_version);
}

void updater::on_version_request_error(const boost::system::error_code& error, unsigned short status) {
    UPDATER_LOG_INFO("on version request error");
    // Sets the error state first, then arms the retry timer, so the updater keeps asking until the
    // server answers.
    set_state(state_version_check_error);
    UPDATER_LOG_WARNING("Http client error while checking for new version: http error code %u, error %d, message %s",
                        static_cast<unsigned>(status), error.value(), error.message().c_str());
    m_version_timer.arm(version_retry_interval,
                        [this](const boost::system::error_code& ec) { on_version_request_retry_timer_elapsed(ec); });
}

void updater::on_version_request_retry_timer_elapsed(const boost::system::error_code& error) {
    UPDATER_LOG_INFO("on version request retry timer elapsed");
    // A cancelled timer must not resend; otherwise a stopped updater would start a new request.
    if (quelno::platform::is_operation_aborted(error))
        return;
    send_version_request();
}

void updater::on_version_response(const boost::system::error_code& error, unsigned short status) {
    UPDATER_LOG_INFO("on version response");
    // An aborted request ends as a cancellation. Any other transport error takes the retry path,
    // while a completed request is parsed whatever its status.
    if (error) {
        if (quelno::platform::is_operation_aborted(error)) {
            end_cancelled_request();
            return;
        }
        on_version_request_error(error, status);
        return;
    }

    const version_answer reply = parse_version_answer(m_http.body());
    // Stored before the switch so each error report below can quote the server's line.
    m_download.response_text = reply.response_text;

    switch (reply.kind) {
    case version_answer::malformed_query:
        m_link.report_error("%s", "malformed version request");
        set_state(state_failed);
        return;
    case version_answer::latest_version:
    case version_answer::server_maintenance:
        // Nothing needs fetching, so the updater polls again in 60 s. In torrent mode it starts
        // seeding once, so peers can take the current build from it meanwhile.
        set_state(reply.kind == version_answer::latest_version ? state_latest_version : state_server_maintenance);
        m_version_timer.arm(version_repeat_interval,
                            [this](const boost::system::error_code& ec) { on_version_request_retry_timer_elapsed(ec); });
        if (m_options.download == download_type_torrent && !m_torrent.seeding())
            m_torrent.start_seeding();
        return;
    case version_answer::invalid_url:
        m_link.report_error("Invalid url %s", m_download.response_text.c_str());
        set_state(state_failed);
        return;
    case version_answer::invalid_extension:
        // Clears any content left from an earlier answer.
        m_download.content = content_none;
        UPDATER_LOG_INFO("download content = %u", static_cast<unsigned>(m_download.content));
        m_link.report_error("invalid file extension on version response (%s)", m_download.response_text.c_str());
        set_state(state_failed);
        return;
    case version_answer::bad_torrent_name:
        m_link.report_error("Can't find and truncate .torrent extension from url (%s)", m_download.response_text.c_str());
        set_state(state_failed);
        return;
    case version_answer::download:
        break;
    }
    m_download.content = reply.content;
    UPDATER_LOG_INFO("download content = %u", static_cast<unsigned>(m_download.content));

    // If either downloader already holds the named file, the fetch is skipped. The torrent side is
    // asked only when the direct one says no. The content is then taken from the file name's
    // extension rather than from the answer.
    if (m_direct.complete(reply.name) || m_torrent.torrent_download_complete(reply.name)) {
        m_download.content = content_of(reply.name);
        on_downloading_complete();
        return;
    }
    // Only torrent content goes to torrent loading. Every other content is fetched directly.
    if (m_download.content == content_torrent)
        m_torrent.start_torrent_loading();
    else
        m_direct.start();
}

}  // namespace brennamor_updater
