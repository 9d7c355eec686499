// The create_shortcut action of the real binary: a desktop entry that
// desktop-file-validate accepts and that gives back, read by the Desktop Entry
// rules, the target and arguments it was made from.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/commands.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_lines.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_process;

// A string value with its escapes (\s \n \t \r \\) read.
std::string unescape_value(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        // Consumes the escaped character, so the loop's own increment then moves past both it and
        // the backslash.
        const char c = value[++i];
        out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

// The Exec line's words as a launcher reads them: double quotes group, a
// backslash inside them takes the next character, "%%" is one "%".
std::vector<std::string> exec_words(const std::string& line) {
    // For example, -x "a b" c gives three words: -x, a b and c.
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    // quoted holds from an opening double quote to the closing one, and spaces inside do not split
    // the word.
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A backslash as the very last character has no next one and is kept as itself.
            if (c == '\\' && i + 1 < line.size())
                word += line[++i];
            else if (c == '"')
                quoted = false;
            else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%')
                word += line[++i];
            else
                word += c;
        } else if (c == ' ') {
            // Runs of spaces give no empty words, because in_word is already false after the first
            // space.
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            // A quote alone starts a word, so "" by itself yields one empty word. Outside quotes,
            // backslashes and %% are kept unchanged.
            in_word = true;
            if (c == '"')
                quoted = true;
            else
                word += c;
        }
    }
    if (in_word)
        words.push_back(word);
    return words;
}

// Each line splits at its first '=' only, so a value may itself contain '='. Lines without one,
// such as the group header, are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> entry_values(const std::string& path) {
    std::map<std::string, std::string> values;
    for (const std::string& line : test_support::lines_of(read_file(path))) {
        const std::size_t equal = line.find('=');
        if (equal != std::string::npos)
            values[line.substr(0, equal)] = unescape_value(line.substr(equal + 1));
    }
    return values;
}

struct shortcut_run : testing::Test {
    test_support::temp_folder root;
    // Fields are initialised in order, so root must stay above desktop.
    std::string desktop = root.make_folder("Desktop");

    int make(const std::string& link, const std::string& target, const std::string& arguments,
             const std::string& description) const {
        // The argument order is action, link path without extension, target, arguments,
        // description, documents folder and user, with HOME pointing at the test folder.
        return run_process({UPDATER_PATH, "create_shortcut", link, target, arguments, description,
                            root.make_folder("documents"), "tester"},
                           {"HOME=" + root.path()});
    }
};

TEST_F(shortcut_run, entries_with_awkward_texts_validate_and_read_back_to_what_was_given) {
    struct sample {
        std::string name, target, arguments, description;
        std::vector<std::string> words;
    };
    // The second sample packs quotes, $, backticks, %, %% and backslashes into every field, and
    // the third uses non-ASCII text. The words list is how the Exec arguments must read back.
    const std::vector<sample> samples = {
        {"Brennamor", "/opt/brennamor/bin/brennamor_launcher", "", "Play Brennamor", {}},
        {"Brennamor Gold edition", "/opt/my games/Brennamor \"Gold\"/launcher $HOME",
         "-name \"Ann O'Neil\" 100% $HOME `id` back\\slash \"a \\\"quoted\\\" word\" 50%%x",
         "Brennamor: 100% $fun & \"more\"",
         {"-name", "Ann O'Neil", "100%", "$HOME", "`id`", "back\\slash", "a \"quoted\" word", "50%%x"}},
        {"Brennamör — Élan 勇者", "/opt/jeux/Brennamör/лаунчер", "--langue=français 勇者 'single'", "Über ünïcödé",
         {"--langue=français", "勇者", "'single'"}},
    };
    for (const sample& s : samples) {
        SCOPED_TRACE(s.name);
        const std::string link = desktop + "/" + s.name;
        EXPECT_EQ(make(link, s.target, s.arguments, s.description), 0);
        // The action adds .desktop to the link path it is given.
        const std::string entry = link + ".desktop";
        ASSERT_TRUE(fs::exists(entry));
        // 2>&1 sends the validator's messages into the captured output, and echo prints its exit
        // status, so the output is exactly 0 only when validation passed and printed nothing.
        const std::string problems = test_support::run_command("desktop-file-validate '" + entry + "' 2>&1; echo $?");
        EXPECT_EQ(problems, "0") << read_file(entry);

        const auto values = entry_values(entry);
        EXPECT_EQ(values.at("Type"), "Application");
        EXPECT_EQ(values.at("Name"), s.name);
        // The target also serves as the Icon value.
        EXPECT_EQ(values.at("Icon"), s.target);
        EXPECT_EQ(values.at("Comment"), s.description);
        // Exec must read back as the target followed by each argument word, in order.
        std::vector<std::string> expected = {s.target};
        expected.insert(expected.end(), s.words.begin(), s.words.end());
        EXPECT_EQ(exec_words(values.at("Exec")), expected) << values.at("Exec");
    }
    // Nothing but the entries: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(desktop), fs::directory_iterator()), 3);
}

TEST_F(shortcut_run, a_shortcut_that_cannot_be_written_still_ends_with_0) {
    // The no-folder folder is never created, so writing the entry fails, yet the exit code stays
    // 0.
    EXPECT_EQ(make(root / "no-folder/Brennamor", "/opt/brennamor/launcher", "", ""), 0);
    EXPECT_FALSE(fs::exists(root / "no-folder"));
    // Texts that are not UTF-8 make no entry either.
    EXPECT_EQ(make(desktop + "/Brennamor", "/opt/\xff/launcher", "", ""), 0);
    // After both calls Desktop is still empty: the invalid text left neither an entry nor a
    // temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(desktop), fs::directory_iterator()), 0);
}

}  // namespace
