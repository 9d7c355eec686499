// docs/launcher-protocol.md held to the code a launcher author meets: every
// message id and state of protocol/launcher_pipe.h (read from the header's
// text, so a new one fails here until it is documented) has a table row with
// its number, every message has an example packet, and every example is what
// the launcher's decoder reads or its encoders write.
//
// An example is a line "example (NAME, ID): HEX BYTES", the whole packet with
// its length field, followed by a line "fields: KEY=VALUE; ..." naming every
// field of its payload (none for a message without payload).

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/support/text_lines.h"
#include "tools/launcher/launcher_protocol.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using field_map = std::map<std::string, std::string>;
using number_of_name = std::map<std::string, long>;

// The enumerators of one enum of the header, as written: "name = number" or
// "name = earlier_name".
number_of_name enumerators(const std::string& header, const std::string& enum_name) {
    // The trailing blank keeps a longer enum name that starts the same from matching; on a failed
    // find, the finds after it get npos and also return npos.
    const std::size_t start = header.find("enum " + enum_name + " ");
    const std::size_t open = header.find('{', start);
    // The enum ends at the first "};" after its brace, so its body must not contain that text
    // itself.
    const std::size_t close = header.find("};", open);
    EXPECT_NE(start, std::string::npos) << enum_name;
    if (start == std::string::npos || open == std::string::npos || close == std::string::npos)
        return {};
    // Only a line of the form "name = value," is read; any other line in the enum's body is
    // skipped.
    static const std::regex line_pattern(R"(^\s*(\w+)\s*=\s*(\w+)\s*,)");
    number_of_name numbers;
    for (const std::string& line : test_support::lines_of(header.substr(open + 1, close - open - 1))) {
        std::smatch match;
        if (!std::regex_search(line, match, line_pattern))
            continue;
        const std::string value = match[2];
        // A value starting with a digit is a number; anything else must name an enumerator read
        // earlier in the same enum, which lends its number.
        if (std::isdigit(static_cast<unsigned char>(value[0])))
            numbers[match[1]] = std::stol(value);
        else if (numbers.count(value) != 0)
            numbers[match[1]] = numbers.at(value);
        else
            ADD_FAILURE() << enum_name << ": " << match[1] << " names an unknown " << value;
    }
    return numbers;
}

// line is 1-based, to match the document's own line numbers in failure messages.
struct example {
    std::size_t line = 0;
    std::string name;
    long id = 0;
    bytes packet;
    field_map fields;
};

struct document {
    // Row number (first cell) to the `names` of the row's second cell, over every table.
    std::multimap<long, std::string> rows;
    // Every example line that parsed, in document order.
    std::vector<example> examples;
};

// Splits on "; ", then each pair at its first '=', so "done=1; total=2" gives done→1 and total→2;
// empty text gives an empty map.
field_map parse_fields(const std::string& text) {
    field_map fields;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("; ", at);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        EXPECT_NE(equals, std::string::npos) << "a field without '=': " << pair;
        if (equals != std::string::npos)
            fields[pair.substr(0, equals)] = pair.substr(equals + 1);
        at = end + 2;
    }
    return fields;
}

document read_document(const std::string& text) {
    // A row is a line that starts "| number |"; every backticked word in its second cell is
    // recorded under that number, so one row can name several enumerators.
    static const std::regex row_pattern(R"(^\|\s*(\d+)\s*\|([^|]*)\|)");
    static const std::regex name_pattern(R"(`(\w+)`)");
    // The bytes must be two-digit hex pairs with single blanks between them and none after the
    // last.
    static const std::regex example_pattern(R"(^example \((\w+), (\d+)\): ((?:[0-9a-fA-F]{2} )*[0-9a-fA-F]{2})$)");
    document doc;
    const std::vector<std::string> lines = test_support::lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::smatch match;
        if (std::regex_search(line, match, row_pattern)) {
            const long number = std::stol(match[1]);
            const std::string cell = match[2];
            for (auto name = std::sregex_iterator(cell.begin(), cell.end(), name_pattern); name != std::sregex_iterator();
                 ++name)
                doc.rows.emplace(number, (*name)[1]);
            continue;
        }
        // Lines that start with anything other than "example" are prose and are skipped.
        if (line.rfind("example", 0) != 0)
            continue;
        // A line that looks like an example but does not parse is an error, not prose.
        if (!std::regex_match(line, match, example_pattern)) {
            ADD_FAILURE() << "line " << i + 1 << " is not an example the test can read: " << line;
            continue;
        }
        example e;
        e.line = i + 1;
        e.name = match[1];
        e.id = std::stol(match[2]);
        const std::string hex = match[3];
        // Each byte takes three characters, two hex digits and a blank, so "03 00 05" gives three
        // bytes.
        for (std::size_t at = 0; at < hex.size(); at += 3)
            e.packet.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
        // The fields line must follow right after the example; without one the fields stay empty,
        // which matches only a message with no payload.
        if (i + 1 < lines.size() && lines[i + 1].rfind("fields: ", 0) == 0)
            e.fields = parse_fields(lines[i + 1].substr(8));
        doc.examples.push_back(std::move(e));
    }
    return doc;
}

// What the launcher's decoder read, in the document's words.
std::optional<field_map> decoded_fields(const launcher::event& e) {
    // Values are printed by std::to_string, so the document must write each value exactly as that
    // function prints it.
    const auto number = [](auto value) { return std::to_string(value); };
    switch (e.id) {
    case launcher::msg_progress:
        return field_map{{"done", number(e.done)},
                         {"total", number(e.total)},
                         {"rate", number(e.rate)},
                         {"seconds_left", number(e.seconds_left)}};
    case launcher::msg_state:
        return field_map{{"state", number(e.state)}};
    case launcher::msg_installer_ready:
        return field_map{{"path", launcher::to_utf8(e.wide)}};
    case launcher::msg_not_enough_disk_space:
    case launcher::msg_port_is_busy:
    case launcher::msg_port_is_ok:
        return field_map{{"path", launcher::to_utf8(e.disk.path)},
                         {"free_bytes", number(e.disk.free_bytes)},
                         {"error_type", number(e.disk.error_type)}};
    case launcher::msg_error:
    case launcher::msg_info_cmd:
    case launcher::msg_info_extract:
    case launcher::msg_info_assert:
    case launcher::msg_info_patch:
    case launcher::msg_info_move_transacted:
    case launcher::msg_info_start_transaction:
    case launcher::msg_info_commit_transaction:
        return field_map{{"text", e.text}};
    case launcher::msg_seeding_info:
        // The document's names upload_rate and peers stand for the event's first_status and
        // second_status.
        return field_map{{"valid", number(e.seeding.valid ? 1 : 0)},
                         {"upload_rate", number(e.seeding.first_status)},
                         {"upload_limit", number(e.seeding.upload_limit)},
                         {"peers", number(e.seeding.second_status)}};
    case launcher::msg_question:
    case launcher::msg_cannot_open_file:
    case launcher::msg_cannot_close_file:
    case launcher::msg_cannot_move_file:
    case launcher::msg_cannot_run_shell_command:
    case launcher::msg_cannot_verify_hash:
    case launcher::msg_package_hash_mismatch:
    case launcher::msg_ask_to_restart:
        // These messages carry no payload, so they have no fields.
        return field_map{};
    default:
        // No entry for this id yet: the caller's assertion then asks for one to be added.
        return std::nullopt;
    }
}

// The payload's size as the document's field table gives it: the decoder reads
// fields but not whether bytes are left over.
std::size_t payload_size(const launcher::event& e) {
    switch (e.id) {
    case launcher::msg_progress:
        // Four 8-byte values.
        return 4 * 8;
    case launcher::msg_state:
        return 1;
    case launcher::msg_installer_ready:
        // Two bytes plus two per wide character: a path of 3 characters gives 8.
        return 2 + 2 * e.wide.size();
    case launcher::msg_not_enough_disk_space:
    case launcher::msg_port_is_busy:
    case launcher::msg_port_is_ok:
        // As the path's size plus 8 for free_bytes and 1 for error_type: a 3-character path gives
        // 2+6+8+1 = 17.
        return 2 + 2 * e.disk.path.size() + 8 + 1;
    case launcher::msg_seeding_info:
        // One byte for valid and three 4-byte values: 13.
        return 1 + 3 * 4;
    default:
        // A narrow text, or nothing: decoded_fields tells them apart.
        return decoded_fields(e)->count("text") != 0 ? 1 + e.text.size() : 0;
    }
}

// A command's packet from the launcher's encoder, with the fields it takes.
struct command_encoder {
    // Exactly the field names an example of this command must list.
    std::vector<std::string> keys;
    std::function<bytes(const field_map&)> encode;
};

const std::map<long, command_encoder>& command_encoders() {
    // Decimal parsing; fields.at throws on a missing key, but the test compares the keys first.
    const auto value = [](const field_map& fields, const char* key) { return std::stoull(fields.at(key)); };
    const auto bare = [](launcher::message_id id) {
        // A command with no payload ignores the fields.
        return command_encoder{{}, [id](const field_map&) { return launcher::encode_command(id); }};
    };
    // Built once on the first call; the lambdas capture value and bare by copy.
    static const std::map<long, command_encoder> encoders = {
        {launcher::msg_switch_download_type,
         {{"type"},
          [=](const field_map& f) {
              return launcher::encode_switch_download_type(static_cast<std::uint8_t>(value(f, "type")));
          }}},
        {launcher::msg_abort, bare(launcher::msg_abort)},
        {launcher::msg_answer_yes, bare(launcher::msg_answer_yes)},
        {launcher::msg_answer_no, bare(launcher::msg_answer_no)},
        {launcher::msg_upload_limit,
         {{"limit"}, [=](const field_map& f) { return launcher::encode_upload_limit(value(f, "limit")); }}},
        {launcher::msg_change_port,
         {{"port"},
          [=](const field_map& f) {
              return launcher::encode_change_port(static_cast<std::uint16_t>(value(f, "port")));
          }}},
        {launcher::msg_seeding_debug,
         {{"on"}, [=](const field_map& f) { return launcher::encode_seeding_debug(value(f, "on") != 0); }}},
    };
    return encoders;
}

std::set<std::string> keys_of(const field_map& fields) {
    std::set<std::string> keys;
    for (const auto& [key, value] : fields)
        keys.insert(key);
    return keys;
}

struct launcher_protocol_doc : testing::Test {
    // Each test reads the document and the header afresh, from the files named by the macros
    // LAUNCHER_PROTOCOL_DOC and LAUNCHER_PIPE_HEADER.
    document doc = read_document(test_support::read_file(LAUNCHER_PROTOCOL_DOC));
    std::string header = test_support::read_file(LAUNCHER_PIPE_HEADER);
    number_of_name ids = enumerators(header, "pipe_message_id");
    number_of_name states = enumerators(header, "updater_state");

    bool has_row(const std::string& name, long number) const {
        // One number can have rows in several tables, for a message id and a state alike, so every
        // row with that number is checked for the name.
        const auto [first, last] = doc.rows.equal_range(number);
        for (auto row = first; row != last; ++row)
            if (row->second == name)
                return true;
        return false;
    }

    std::string where(const example& e) const {
        return "example of " + e.name + " on line " + std::to_string(e.line);
    }
};

TEST_F(launcher_protocol_doc, the_header_is_read_as_the_compiler_reads_it) {
    // Anchors at both ends and an alias: a reading that found nothing, or
    // misread the enum's form, fails here rather than checking nothing below.
    ASSERT_GE(ids.size(), 30u);
    ASSERT_GE(states.size(), 24u);
    EXPECT_EQ(ids.at("msg_progress"), launcher::msg_progress);
    EXPECT_EQ(ids.at("msg_package_info_first"), launcher::msg_package_info_first);
    EXPECT_EQ(ids.at("msg_info_cmd"), launcher::msg_info_cmd);
    EXPECT_EQ(ids.at("msg_seeding_debug"), launcher::msg_seeding_debug);
    EXPECT_EQ(states.at("state_none"), launcher::state_none);
    EXPECT_EQ(states.at("state_restarting"), launcher::state_restarting);
}

TEST_F(launcher_protocol_doc, every_message_id_has_a_row_with_its_number_and_an_example) {
    std::set<long> exemplified;
    for (const example& e : doc.examples)
        exemplified.insert(e.id);
    for (const auto& [name, number] : ids) {
        EXPECT_TRUE(has_row(name, number)) << "no table row \"| " << number << " | `" << name << "`\"";
        // exemplified is a set, so this asks for at least one example of each id.
        EXPECT_EQ(exemplified.count(number), 1u) << "no example of id " << number << " (" << name << ")";
    }
}

TEST_F(launcher_protocol_doc, every_state_has_a_row_with_its_number) {
    for (const auto& [name, number] : states)
        EXPECT_TRUE(has_row(name, number)) << "no table row \"| " << number << " | `" << name << "`\"";
}

TEST_F(launcher_protocol_doc, every_example_names_its_id_and_counts_its_bytes_in_its_length_field) {
    ASSERT_FALSE(doc.examples.empty());
    for (const example& e : doc.examples) {
        SCOPED_TRACE(where(e));
        ASSERT_EQ(ids.count(e.name), 1u) << "not an id of the header";
        // The example's name must be an id of the header, and the number written beside it must be
        // that id's number.
        EXPECT_EQ(ids.at(e.name), e.id);
        ASSERT_GE(e.packet.size(), 3u);
        EXPECT_LE(e.packet.size(), 4096u);
        // The first two bytes are a little-endian count of the bytes after them, so "03 00 05 aa
        // bb" counts 3; the third byte is the id.
        EXPECT_EQ(e.packet[0] | (e.packet[1] << 8), static_cast<int>(e.packet.size() - 2));
        EXPECT_EQ(e.packet[2], e.id);
    }
}

TEST_F(launcher_protocol_doc, every_updater_message_example_decodes_to_the_fields_it_names) {
    std::size_t checked = 0;
    for (const example& e : doc.examples) {
        // Command examples are left to the encoder test below.
        if (command_encoders().count(e.id) != 0)
            continue;
        SCOPED_TRACE(where(e));
        ++checked;
        ASSERT_GE(e.packet.size(), 3u);
        // The decoder gets the packet without its 2-byte length field, starting at the id.
        const std::optional<launcher::event> event = launcher::decode(e.packet.data() + 2, e.packet.size() - 2);
        ASSERT_TRUE(event.has_value()) << "the launcher's decoder refuses it";
        EXPECT_EQ(event->id, e.id);
        const std::optional<field_map> fields = decoded_fields(*event);
        ASSERT_TRUE(fields.has_value()) << "a message this test cannot read yet: teach decoded_fields its payload";
        EXPECT_EQ(*fields, e.fields);
        // The payload is the packet minus the length field and the id byte.
        EXPECT_EQ(payload_size(*event), e.packet.size() - 3) << "bytes left over after the payload, or missing";
    }
    // A floor on the updater examples checked, so a document whose examples no longer parse cannot
    // pass with only a few.
    EXPECT_GE(checked, 23u);
}

TEST_F(launcher_protocol_doc, every_launcher_command_example_is_what_the_launchers_encoder_writes) {
    std::set<long> exemplified;
    for (const example& e : doc.examples) {
        const auto encoder = command_encoders().find(e.id);
        if (encoder == command_encoders().end())
            continue;
        SCOPED_TRACE(where(e));
        exemplified.insert(e.id);
        const std::vector<std::string>& keys = encoder->second.keys;
        ASSERT_EQ(keys_of(e.fields), std::set<std::string>(keys.begin(), keys.end()));
        // The encoder's bytes are compared with the whole example, length field included.
        EXPECT_EQ(encoder->second.encode(e.fields), e.packet);
    }
    // Every command that has an encoder must have at least one example.
    EXPECT_EQ(exemplified.size(), command_encoders().size());
}

}  // namespace
