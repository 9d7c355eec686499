/*
 * Converts between updater pipe packets and the launcher's event values. decode walks a packet
 * body with cursor, which reads little-endian fixed-width numbers and length-prefixed strings and
 * returns false instead of reading past the end. The message id decides which event fields are
 * filled. The encode_ functions build whole outgoing packets through packet, which puts the u16
 * length and the id before the payload. state_name, message_name and to_utf8 turn decoded values
 * into text.
 */
#include "tools/launcher/launcher_protocol.h"

namespace launcher {

namespace {

// Holds a position in a byte range; every read checks what is left before moving.
class cursor {
public:
    cursor(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // m_at never passes m_size, so the subtraction cannot wrap. Bytes are assembled low byte
    // first: 34 12 with width 2 gives 0x1234.
    bool take(std::uint64_t& out, std::size_t width) {
        if (m_size - m_at < width)
            return false;
        out = 0;
        for (std::size_t i = 0; i < width; ++i)
            out |= static_cast<std::uint64_t>(m_data[m_at + i]) << (8 * i);
        m_at += width;
        return true;
    }
    template <typename T>
    bool number(T& out) {
        std::uint64_t v = 0;
        if (!take(v, sizeof(T)))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    // A u8 count followed by that many bytes; a count of 0 yields an empty string.
    bool narrow(std::string& out) {
        std::uint8_t count = 0;
        if (!number(count) || m_size - m_at < count)
            return false;
        out.assign(reinterpret_cast<const char*>(m_data + m_at), count);
        m_at += count;
        return true;
    }
    // A u16 count of UTF-16 units. The size check covers every unit up front, so the reads inside
    // the loop cannot fail.
    bool wide(std::u16string& out) {
        std::uint16_t count = 0;
        if (!number(count) || (m_size - m_at) / 2 < count)
            return false;
        out.clear();
        for (std::uint16_t i = 0; i < count; ++i) {
            std::uint16_t unit = 0;
            number(unit);
            out.push_back(static_cast<char16_t>(unit));
        }
        return true;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The length counts the id plus the payload and is stored low byte first. Example:
// encode_change_port(8080) gives 03 00, the id, then 90 1F.
std::vector<std::uint8_t> packet(std::uint8_t id, std::initializer_list<std::uint8_t> payload = {}) {
    const std::size_t length = 1 + payload.size();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 + length);
    bytes.push_back(static_cast<std::uint8_t>(length));
    bytes.push_back(static_cast<std::uint8_t>(length >> 8));
    bytes.push_back(id);
    for (std::uint8_t b : payload)
        bytes.push_back(b);
    return bytes;
}

}  // namespace

// length excludes the u16 length field. Ids with no payload, or ids not listed below, decode to an
// event holding only id. Bytes left after the fields an id needs are ignored.
std::optional<event> decode(const std::uint8_t* body, std::size_t length) {
    if (length < 1)
        return std::nullopt;
    event e;
    e.id = body[0];
    cursor in(body + 1, length - 1);
    bool ok = true;
    switch (e.id) {
    case msg_progress:
        ok = in.number(e.done) && in.number(e.total) && in.number(e.rate) && in.number(e.seconds_left);
        break;
    case msg_state:
        ok = in.number(e.state);
        break;
    case msg_installer_ready:
        ok = in.wide(e.wide);
        break;
    case msg_not_enough_disk_space:
    case msg_port_is_busy:
    case msg_port_is_ok:
        // These three ids share the disk_record layout: a wide path, a u64 and a u8.
        ok = in.wide(e.disk.path) && in.number(e.disk.free_bytes) && in.number(e.disk.error_type);
        break;
    case msg_error:
    case msg_info_cmd:
    case msg_info_extract:
    case msg_info_assert:
    case msg_info_patch:
    case msg_info_move_transacted:
    case msg_info_start_transaction:
    case msg_info_commit_transaction:
        ok = in.narrow(e.text);
        break;
    case msg_seeding_info: {
        std::uint8_t flag = 0;
        ok = in.number(flag) && in.number(e.seeding.first_status) && in.number(e.seeding.upload_limit) &&
             in.number(e.seeding.second_status);
        // valid is true only when the leading byte is 0xFF; the three numbers are read either way.
        e.seeding.valid = flag == 0xFF;
        break;
    }
    default:
        break;
    }
    if (!ok)
        return std::nullopt;
    return e;
}

std::vector<std::uint8_t> encode_command(message_id id) { return packet(id); }

std::vector<std::uint8_t> encode_switch_download_type(std::uint8_t type) {
    return packet(msg_switch_download_type, {type});
}

// packet gives a length of 1. The limit's eight bytes are appended low byte first, then the
// length's low byte is set to 9 (the id plus eight bytes), with the high byte staying 0.
std::vector<std::uint8_t> encode_upload_limit(std::uint64_t limit) {
    std::vector<std::uint8_t> bytes = packet(msg_upload_limit);
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(limit >> (8 * i)));
    bytes[0] = 9;
    return bytes;
}

std::vector<std::uint8_t> encode_change_port(std::uint16_t port) {
    return packet(msg_change_port, {static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)});
}

std::vector<std::uint8_t> encode_seeding_debug(bool on) {
    return packet(msg_seeding_debug, {static_cast<std::uint8_t>(on ? 1 : 0)});
}

// 24 names indexed by state number; any larger number gives "unknown".
const char* state_name(std::uint8_t state) {
    static const char* const names[] = {
        "none",           "failed",          "starting",           "invalid arguments",
        "checking version", "version check error", "loading torrent",  "torrent loading error",
        "checking files", "downloading",     "download error",     "saving resume data",
        "download complete", "installer downloaded", "latest version", "aborted",
        "installing",     "installed",       "uninstalled",        "copied",
        "not enough disk space", "seeding",  "server maintenance", "restarting"};
    return state < sizeof names / sizeof names[0] ? names[state] : "unknown";
}

// Ids not listed here, including the commands the launcher sends, give "unknown message".
const char* message_name(std::uint8_t id) {
    switch (id) {
    case msg_progress: return "progress";
    case msg_state: return "state";
    case msg_installer_ready: return "installer ready";
    case msg_not_enough_disk_space: return "not enough disk space";
    case msg_error: return "error";
    case msg_info_cmd: return "running command";
    case msg_info_extract: return "extracting";
    case msg_info_assert: return "verifying";
    case msg_info_patch: return "patching";
    case msg_info_move_transacted: return "moving";
    case msg_info_start_transaction: return "starting transaction";
    case msg_info_commit_transaction: return "committing transaction";
    case msg_question: return "question";
    case msg_cannot_open_file: return "cannot open file";
    case msg_cannot_close_file: return "cannot close file";
    case msg_cannot_move_file: return "cannot move file";
    case msg_cannot_run_shell_command: return "cannot run shell command";
    case msg_port_is_busy: return "port is busy";
    case msg_port_is_ok: return "port is ok";
    case msg_cannot_verify_hash: return "cannot verify hash";
    case msg_package_hash_mismatch: return "package is corrupted";
    case msg_seeding_info: return "seeding info";
    case msg_ask_to_restart: return "installation failed";
    default: return "unknown message";
    }
}

// A high surrogate followed by a low one is combined: D83D DE00 gives 0x1F600, written as F0 9F 98
// 80. Any other unit, a lone surrogate included, is encoded on its own as one to three bytes.
std::string to_utf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace launcher
