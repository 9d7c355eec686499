/*
 * Encodes and decodes the journal records laid out in transaction_records.h, and holds the
 * process-wide fault hook that tests set. Writers wrap each payload through framed with its length
 * and hash. parse walks the bytes after the magic and checks each frame, then applies records in
 * order: an 'M' adds a staged move, an 'X' drops earlier moves with that staged path, and a 'C'
 * marks the transaction committed and ends reading. A short, mismatched or malformed record also
 * ends the walk, keeping what came before it.
 */
#include "quelno/platform/common/transaction_records.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace quelno::platform {

namespace {
// Atomic so the hook can be set and read from different threads without a lock; null means no
// hook.
std::atomic<transaction_fault_hook> fault_hook{nullptr};
}  // namespace

void set_transaction_fault_hook(transaction_fault_hook hook) noexcept { fault_hook.store(hook); }

namespace journal {

namespace {

std::uint64_t fnv1a(const char* data, std::size_t size) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Little-endian, lowest byte first: value 0x0102 with bytes 2 gives 0x02 then 0x01.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

// Undoes put by starting at the highest byte and shifting down, so 0x02 0x01 reads back as 0x0102;
// callers first check that the bytes lie inside in.
std::uint64_t get(const std::string& in, std::size_t at, int bytes) noexcept {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return value;
}

// Twelve bytes of header, 4 of length and 8 of hash, then the payload; parse's head is this size.
std::string framed(const std::string& payload) {
    std::string record;
    put(record, payload.size(), 4);
    put(record, fnv1a(payload.data(), payload.size()), 8);
    return record + payload;
}

void put_path(std::string& out, const std::string& path) {
    put(out, path.size(), 2);
    out += path;
}

// A bounded cursor over one payload: reads fail instead of running past it.
class payload_reader {
public:
    explicit payload_reader(const std::string& payload) : m_payload(payload) {}
    bool byte(unsigned& value) {
        if (m_at >= m_payload.size())
            return false;
        value = static_cast<unsigned char>(m_payload[m_at++]);
        return true;
    }
    bool path(std::string& value) {
        // Checked as bytes left rather than m_at + 2, so the test cannot overflow; m_at never
        // passes the payload's size.
        if (m_payload.size() - m_at < 2)
            return false;
        const std::size_t length = get(m_payload, m_at, 2);
        m_at += 2;
        if (m_payload.size() - m_at < length)
            return false;
        value = m_payload.substr(m_at, length);
        m_at += length;
        return true;
    }
    bool at_end() const { return m_at == m_payload.size(); }

private:
    const std::string& m_payload;
    std::size_t m_at = 0;
};

bool parse_move(const std::string& payload, file_transaction::staged_move& move) {
    payload_reader in(payload);
    unsigned kind = 0, copied = 0;
    // The fields must come in this order and fill the payload exactly; any trailing byte makes the
    // record invalid.
    if (!in.byte(kind) || kind != 'M' || !in.byte(copied) || !in.path(move.source) || !in.path(move.staged) ||
        !in.path(move.target) || !in.at_end())
        return false;
    move.copied = copied != 0;
    return !move.source.empty() && !move.staged.empty() && !move.target.empty();
}

}  // namespace

std::string move_record(const file_transaction::staged_move& move) {
    std::string payload(1, 'M');
    payload.push_back(move.copied ? 1 : 0);
    put_path(payload, move.source);
    put_path(payload, move.staged);
    put_path(payload, move.target);
    return framed(payload);
}

std::string cancel_record(const std::string& staged) {
    std::string payload(1, 'X');
    put_path(payload, staged);
    return framed(payload);
}

std::string commit_record() { return framed("C"); }

contents parse(const std::string& bytes) {
    contents result;
    // Without the magic at the start nothing is read: no moves, not committed.
    if (bytes.compare(0, magic_size, magic) != 0)
        return result;
    constexpr std::size_t head = 12;
    std::size_t at = magic_size;
    // The subtractions stay non-negative because at never passes bytes.size().
    while (bytes.size() - at >= head) {
        const std::size_t length = get(bytes, at, 4);
        if (bytes.size() - at - head < length)
            break;
        const std::string payload = bytes.substr(at + head, length);
        // A mismatch means a record cut off mid-write; it and everything after it are ignored.
        if (fnv1a(payload.data(), payload.size()) != get(bytes, at + 4, 8))
            break;
        at += head + length;
        // Nothing after the commit record is read.
        if (payload == "C") {
            result.committed = true;
            break;
        }
        if (payload[0] == 'X') {
            // A move whose staging failed and was cleaned up: it never happened.
            payload_reader in(payload);
            unsigned kind = 0;
            std::string staged;
            if (!in.byte(kind) || !in.path(staged) || !in.at_end())
                break;
            // Removes every earlier move with that staged path; an 'M' for the same path that
            // comes later is still kept.
            std::erase_if(result.moves, [&](const auto& move) { return move.staged == staged; });
            continue;
        }
        file_transaction::staged_move move;
        // An unknown kind byte fails parse_move and ends the walk, like a damaged record.
        if (!parse_move(payload, move))
            break;
        result.moves.push_back(std::move(move));
    }
    return result;
}

void fault_point(transaction_step step) noexcept {
    // Loaded once, so the hook that is called is the one that was tested for null.
    if (const transaction_fault_hook hook = fault_hook.load())
        hook(step);
}

bool fault_hook_set() noexcept { return fault_hook.load() != nullptr; }

}  // namespace journal

}  // namespace quelno::platform
