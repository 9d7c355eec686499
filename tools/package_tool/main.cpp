// bpk: the publisher's package tool. See usage() for the commands.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "extract_to_folder.h"
#include "fingerprint.h"
#include "package/package_format.h"
#include "package/package_report.h"
#include "package/strong_signature.h"
#include "package_signer.h"
#include "patch_lines.h"
#include "release_command.h"
#include "release_names.h"
#include "package_writer.h"
#include "quelno/crypt/embedded_trust.h"
#include "quelno/platform/file_stream.h"
#include "quelno/platform/program_arguments.h"
#include "quelno/utf8_path.h"
#include "script_files.h"
#include "symbolize_command.h"
#include "torrent_maker.h"
#include "verifiers.h"

namespace {

using namespace brennamor;
using namespace brennamor::package_tool;

// A failure while running a command exits with 1. A bad command line (unknown option or command,
// an option without its value, no arguments at all) exits with 2. A command missing its positional
// arguments reports through fail() and so exits with 1.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Prints the help for all commands to the given stream: the make text, then release_usage from the
// release command, then the other commands and the exit statuses.
void usage(std::FILE* out) {
    std::fputs(
        "bpk - make, sign, list, verify and extract Brennamor packages (.bpk)\n"
        "\n"
        "  bpk make OUTPUT.bpk --script SCRIPT --from FOLDER [--files LIST] [--stored]\n"
        "           [--preset 0-9[e]] [--dict BYTES] [--segment MIB] [--jobs N]\n"
        "           [--key KEY.pem --release-version VERSION]\n"
        "      The package holds SCRIPT first, as \"install_package.bsc\", then one file for\n"
        "      every extract( \"NAME\" ... ) line of the script, in the script's order (the\n"
        "      interpreter extracts files as the package delivers them, so the order must\n"
        "      match). NAME is read as the interpreter reads it (quoted, backslash escapes)\n"
        "      and the file is taken from FOLDER/NAME, backslashes read as '/'. --files LIST\n"
        "      names the files instead, one a line. The script needs CR LF line ends.\n"
        "      Compressed with raw LZMA2 by default (preset 6; --dict up to 512 MiB);\n"
        "      --stored stores. Files ending in \".exe\"/\".dll\" pass the x86 branch filter.\n"
        "      The stream is cut into independent segments of MIB MiB of input (default 32;\n"
        "      0: one solid stream), each starting with a dictionary reset, so that readers\n"
        "      decode several at once; it stays one raw LZMA2 stream. --jobs N compresses\n"
        "      N segments at once (default: one a processor).\n"
        "      --key signs (RSA-2048 private key, PEM); otherwise the signature is zero.\n"
        "      A signed package also carries the strong-signature block: the release's\n"
        "      VERSION (dotted numbers, as the update server names it), the date, a SHA-256\n"
        "      of the whole package and an RSA-SHA256 signature over them by the same key.\n"
        "      A script line patched( \"KIND\", \"SOURCE\", \"PATCH\", \"TARGET\", \"NEW\"[, RATIO] )\n"
        "      becomes patch( \"KIND\", \"SOURCE\", \"PATCH\", \"TARGET\"[, RATIO] ) and the\n"
        "      assert( \"TARGET\", SIZE, CRC ) of NEW, the new file below FOLDER (make the\n"
        "      patch with bpatch and extract it before these lines).\n",
        out);
    std::fputs(release_usage, out);
    std::fputs(
        "  bpk sign PACKAGE --key KEY.pem --release-version VERSION\n"
        "      Signs (or re-signs) a package in place, adding or replacing its strong block.\n"
        "  bpk list PACKAGE\n"
        "      Header facts, the strong-signature block and every file: size, CRC, name.\n"
        "      Does not check the signatures. A name holding control characters is printed\n"
        "      with each as \\xHH and its backslashes doubled.\n"
        "  bpk verify PACKAGE (--cert CERT.pem | --store STORE [--root ROOT.pem]... [--subject TEXT])\n"
        "      --cert checks the signature with that certificate's key alone. --store decides\n"
        "      as the updater does: the certificate with the publisher's subject in STORE,\n"
        "      not self-signed, for code signing, chained to the system's roots or a --root,\n"
        "      not revoked by CRLs in STORE; then its signature. Reports the files header's\n"
        "      signature and the strong-signature block (signature, SHA-256, release).\n"
        "  bpk extract PACKAGE FOLDER (--cert CERT.pem | --store STORE [--root ROOT.pem]... | --no-verify)\n"
        "      Writes every file below FOLDER under its package name, checking sizes and CRCs.\n"
        "  bpk torrent PACKAGE --tracker URL [--tracker URL]... [--web-seed URL]...\n"
        "      Writes PACKAGE.torrent: the package as the torrent's one file, the trackers\n"
        "      in that order, the piece size chosen from the package's size.\n"
        "  bpk embed-certs EXECUTABLE --store STORE [--root ROOT.pem]... [--require-strong-signature]\n"
        "      The post-build step: puts the publisher's certificate store (PKCS #7\n"
        "      certificates-only, DER or PEM, or PEM certificates and CRLs) and any extra\n"
        "      trusted roots (PEM) into the updater executable, replacing what it carried.\n"
        "      Run it after linking and stripping. Without it the updater refuses every package.\n"
        "      --require-strong-signature: the updater then installs only packages with a valid\n"
        "      strong-signature block whose release is not older than the version it updates.\n"
        "  bpk fingerprint EXECUTABLE TEXT\n"
        "      The post-build step that names the build: writes TEXT (at most 32 characters,\n"
        "      e.g. \"Build 1234\") into the updater's fingerprint block. Crash report files are\n"
        "      then named with that build number instead of one counted from the build date.\n"
        "  bpk symbolize REPORT [--symbols DIR]...\n"
        "      Names the frames of a crash report from a stripped build: REPORT is a log copy,\n"
        "      a report.txt, a report folder or a minidump. Each stack line's module is found\n"
        "      by build id in DIR (DIR/xx/rest.debug as debuginfod and eu-unstrip lay them out,\n"
        "      or any unstripped binary or .debug file below DIR) and printed as\n"
        "      \"function file:line\", inlined calls included, outermost first. A line whose\n"
        "      module has no symbols there stays as it was, with a note.\n"
        "\n"
        "Exit status: 0 success, 1 failure (the reason on stderr), 2 wrong usage.\n",
        out);
}

// Options after the positional arguments.
struct arguments {
    // Every argument after the command that is not an option, kept in order; each command checks
    // how many it needs.
    std::vector<std::string> positional;
    // Numeric options are kept as text here; command_make converts them and checks their ranges.
    std::string script, from, files, key, dict, preset, release_version, segment, jobs;
    std::vector<std::string> trackers, web_seeds;
    bool stored = false;
    bool require_strong = false;
    // --cert, --store, --subject, --root and --no-verify all land here. The whole set is handed to
    // make_verifier, or read directly by embed-certs.
    trust_options trust;
};

// Starts at argv[2] because argv[1] is the command. Options may sit anywhere among the
// positionals. A repeated value option keeps its last value, while --tracker, --web-seed and
// --root accumulate.
bool parse(int argc, char** argv, arguments& out, std::string& error) {
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // Consumes the next argument as the option's value and moves i past it. At the end of argv
        // it sets error and returns false, which stops the loop.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (option == "--script") ok = value(out.script);
        else if (option == "--from") ok = value(out.from);
        else if (option == "--files") ok = value(out.files);
        else if (option == "--key") ok = value(out.key);
        else if (option == "--dict") ok = value(out.dict);
        else if (option == "--preset") ok = value(out.preset);
        else if (option == "--segment") ok = value(out.segment);
        else if (option == "--jobs") ok = value(out.jobs);
        else if (option == "--stored") out.stored = true;
        else if (option == "--release-version") ok = value(out.release_version);
        else if (option == "--require-strong-signature") out.require_strong = true;
        else if (option == "--cert") ok = value(out.trust.certificate);
        else if (option == "--store") ok = value(out.trust.store);
        else if (option == "--subject") ok = value(out.trust.subject);
        else if (option == "--no-verify") out.trust.skip = true;
        else if (option == "--tracker" || option == "--web-seed") {
            std::string url;
            ok = value(url);
            (option == "--tracker" ? out.trackers : out.web_seeds).push_back(url);
        } else if (option == "--root") {
            std::string root;
            ok = value(root);
            out.trust.roots.push_back(root);
        } else if (option.size() > 1 && option[0] == '-') {
            error = "unknown option " + option;
            return false;
        } else {
            out.positional.push_back(option);
        }
        if (!ok)
            return false;
    }
    return true;
}

// Reads the whole file in binary, so CR LF line ends and binary store bytes reach the caller
// unchanged. Returns false only when the file cannot be opened.
bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(quelno::utf8_path(path), std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// Failure messages pass through printable_text before reaching stderr, so control characters in
// names are shown escaped, the way list shows them.
int fail(const std::string& message) {
    std::fprintf(stderr, "bpk: %s\n", printable_text(message).c_str());
    return exit_failure;
}

// Builds a package in order: read the script, expand patched lines, collect the file names, map
// each name to a file below --from, parse the compression options, write the package and, with
// --key, add the strong-signature block.
int command_make(const arguments& args) {
    if (args.positional.size() != 1 || args.script.empty() || args.from.empty())
        return fail("make needs OUTPUT.bpk, --script and --from (see --help)");
    // Both empty gives an unsigned package and both set gives a signed one. One without the other
    // is refused before any work is done.
    if (args.key.empty() != args.release_version.empty())
        return fail("--key and --release-version go together: a signed package names its release");
    std::string written;
    if (!read_text(args.script, written))
        return fail("cannot read the script " + args.script);
    std::string script;
    std::string error;
    // script receives the expanded text. When the script has no patched lines the text equals
    // written, and the original script file is packed as it is.
    if (!expand_patch_lines(written, args.from, script, error))
        return fail(args.script + ": " + error);
    // With `patched` lines the package carries the expanded script, kept
    // beside the output while the package is written.
    std::string script_path = args.script;
    // The expanded copy is named after the output, for example out.bpk.script, so it lands beside
    // the package.
    const std::string expanded_path = args.positional[0] + ".script";
    // Deletes the expanded copy on every return from command_make, success or failure. With an
    // empty path, when nothing was expanded, it does nothing.
    struct remove_file {
        std::string path;
        ~remove_file() {
            std::error_code ignored;
            if (!path.empty())
                std::filesystem::remove(quelno::utf8_path(path), ignored);
        }
    } expanded_file;
    if (script != written) {
        std::ofstream out(quelno::utf8_path(expanded_path), std::ios::binary);
        // The path is recorded before writing, so even a half-written copy is removed. script_path
        // now points the package at the copy instead of the original script.
        expanded_file.path = script_path = expanded_path;
        if (!(out << script).flush())
            return fail("cannot write " + expanded_path);
    }
    // Names come from --files when it is given, and otherwise from the expanded script's extract
    // lines in the script's order.
    std::vector<std::string> names;
    if (!args.files.empty()) {
        std::string list;
        if (!read_text(args.files, list))
            return fail("cannot read the file list " + args.files);
        names = listed_files(list);
    } else if (!extracted_files(script, names, error)) {
        return fail(args.script + ": " + error);
    }
    // The script is always the first entry, under the install script's package name, and is read
    // from either the original or the expanded copy.
    std::vector<package_entry> entries{{package::install_script_name, script_path}};
    for (const auto& name : names) {
        std::string relative;
        // No listed file may reuse the script's package name, which the first entry already holds.
        // relative_path_of refuses the other unsafe names the message lists.
        if (name == package::install_script_name || !relative_path_of(name, relative))
            return fail("the file name \"" + name + "\" cannot be packed (empty, absolute, \"..\" or the script's own)");
        // The package keeps the name as listed; only the path read from disk uses the converted
        // relative form, joined below --from.
        entries.push_back({name, quelno::utf8_string(quelno::utf8_path(args.from) / quelno::utf8_path(relative))});
    }
    make_options options;
    options.compressed = !args.stored;
    options.key_path = args.key;
    // strtoul stops at the first non-digit: "9e" gives preset 9 with extreme set and "6" gives 6
    // without it. "e", "9x" and "9ee" are refused, because end must be at the start, or point at a
    // lone "e" or at the string's end.
    if (!args.preset.empty()) {
        char* end = nullptr;
        options.preset = static_cast<unsigned>(std::strtoul(args.preset.c_str(), &end, 10));
        options.extreme = *end == 'e';
        if (end == args.preset.c_str() || (*end != '\0' && std::strcmp(end, "e") != 0))
            return fail("--preset takes 0 to 9, optionally followed by e");
    }
    if (!args.dict.empty()) {
        char* end = nullptr;
        // Accepts only a plain byte count: any trailing character is refused, and so is a value
        // too large for the 32-bit dictionary field.
        const unsigned long long size = std::strtoull(args.dict.c_str(), &end, 10);
        if (*end != '\0' || size > UINT32_MAX)
            return fail("--dict takes a byte count");
        options.dictionary_size = static_cast<std::uint32_t>(size);
    }
    if (!args.segment.empty()) {
        char* end = nullptr;
        const unsigned long mib = std::strtoul(args.segment.c_str(), &end, 10);
        if (end == args.segment.c_str() || *end != '\0' || mib > 4095)
            return fail("--segment takes 0 to 4095 (MiB)");
        // Converts MiB to bytes: 32 becomes 32 << 20 = 33554432. The 4095 ceiling keeps each
        // segment below 4 GiB, and 0 asks for one solid stream.
        options.segment_size = static_cast<std::uint64_t>(mib) << 20;
    }
    if (!args.jobs.empty()) {
        char* end = nullptr;
        const unsigned long jobs = std::strtoul(args.jobs.c_str(), &end, 10);
        // Zero and values over 256 are refused. Without --jobs the option keeps its default, which
        // the usage text gives as one job per processor.
        if (end == args.jobs.c_str() || *end != '\0' || jobs == 0 || jobs > 256)
            return fail("--jobs takes 1 to 256");
        options.jobs = static_cast<unsigned>(jobs);
    }
    // The strong block is added only after the package is fully written, because it carries a
    // SHA-256 of the whole package. If either step fails, the output file is removed so no
    // half-made package remains.
    if (!write_package(args.positional[0], entries, options, error) ||
        (!args.key.empty() && !write_strong_block(args.positional[0], args.key, args.release_version, error))) {
        std::error_code ignored;
        std::filesystem::remove(quelno::utf8_path(args.positional[0]), ignored);
        return fail(error);
    }
    // The count includes the install script, so a package with three listed files reports 4.
    std::printf("%s: %zu files%s\n", args.positional[0].c_str(), entries.size(), args.key.empty() ? ", unsigned" : ", signed");
    return 0;
}

// Signs an existing package in place. Key and release version are both required here, unlike make,
// where both may be left out.
int command_sign(const arguments& args) {
    if (args.positional.size() != 1 || args.key.empty() || args.release_version.empty())
        return fail("sign needs PACKAGE, --key and --release-version");
    std::string error;
    return sign_package(args.positional[0], args.key, args.release_version, error) ? 0 : fail(error);
}

package::signature_verifier accept_any() {
    // list does not check signatures, so the reader gets a verifier that reports every signature
    // as valid and opens the package either way.
    return [](const void*, unsigned, const void*, unsigned) { return quelno::crypt::signature_valid; };
}

// unique_ptr calls this only for a non-null pointer, so a failed open needs no guard before the
// file_ptr is destroyed.
struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// The date as "YYYY-MM-DD HH:MM:SS UTC", or "?" beyond the calendar's years.
std::string utc_text(std::uint64_t date) {
    using namespace std::chrono;
    // The stored date is seconds since 1970 UTC. For example, 86399 floors to day 1970-01-01 with
    // 23:59:59 left over. -1 floors to 1969-12-31 23:59:59, because floor is used rather than
    // truncation.
    const auto seconds = static_cast<std::int64_t>(date);
    // Well inside the days that year_month_day can hold.
    constexpr std::int64_t limit = std::int64_t{86400} * 11'000'000;
    if (seconds < -limit || seconds > limit)
        return "?";
    const sys_seconds when{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(when);
    const year_month_day calendar{day};
    const hh_mm_ss time{when - day};
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(calendar.year()),
                  static_cast<unsigned>(calendar.month()), static_cast<unsigned>(calendar.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::string describe(const package::strong_block& block) {
    std::string hash;
    char hex[3];
    // Each digest byte becomes two lowercase hex digits, for example 0x0a gives "0a"; hex holds
    // the two digits and the terminator.
    for (const std::uint8_t byte : block.sha256) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        hash += hex;
    }
    return "release " + printable_text(block.release_version) + ", signed " + utc_text(block.date) + ", sha256 " + hash;
}

// Prints the header summary, the strong-signature block and one line per file, all taken from the
// reader's tables and the block.
int command_list(const arguments& args) {
    if (args.positional.size() != 1)
        return fail("list needs PACKAGE");
    package::package_reader reader(args.positional[0].c_str(), nullptr, nullptr, nullptr, accept_any());
    if (reader.error_code() != package::installation_success)
        return fail("cannot open the package (error " + std::to_string(reader.error_code()) + ")");
    const package::files_table& files = reader.files();
    // The contents size is the distance from the fixed data start to the files header, that is,
    // the bytes of the packed data stream.
    std::printf("%s: %s, contents %llu bytes, files header %zu bytes, %u files\n",
                printable_text(args.positional[0]).c_str(), reader.compressed() ? "LZMA2" : "stored",
                static_cast<unsigned long long>(reader.files_header_offset() - package::data_start_offset),
                reader.files_header_size(), files.count());
    package::strong_block block;
    bool found = false;
    // The strong block is read through a second handle on the same file, located by the reader's
    // files header offset. found stays false when the package carries no block.
    const file_ptr file(quelno::platform::open_stream(args.positional[0].c_str(), "rb"));
    if (!file || !package::read_strong_block(file.get(), reader.files_header_offset(), block, found))
        return fail("cannot read " + args.positional[0]);
    std::printf("strong-signature block: %s\n", found ? describe(block).c_str() : "none");
    std::printf("%14s  %-10s  %s\n", "size", "crc", "name");
    for (std::uint32_t i = 0; i < files.count(); ++i)
        std::printf("%14llu  0x%08x  %s\n", static_cast<unsigned long long>(files.size(i)), files.crc(i),
                    printable_text(files.name(i)).c_str());
    return 0;
}

// Checks both signatures with the same trust settings: the files header's signature through the
// reader, then the strong-signature block with a SHA-256 verifier. Succeeds only when the first is
// valid and the second passed or is absent.
int command_verify(const arguments& args) {
    if (args.positional.size() != 1)
        return fail("verify needs PACKAGE");
    package::signature_verifier verify;
    std::string error;
    if (!make_verifier(args.trust, verify, error))
        return fail(error);
    quelno::crypt::error_status status = quelno::crypt::signature_valid;
    // Wraps the verifier to remember its status, because the reader reports only an error code,
    // and the printed line needs the verifier's own answer.
    const package::signature_verifier recording = [&](const void* data, unsigned size, const void* signature,
                                                      unsigned signature_size) {
        status = verify(data, size, signature, signature_size);
        return status;
    };
    package::package_reader reader(args.positional[0].c_str(), nullptr, nullptr, nullptr, recording);
    // A signature error still leaves the reader's offsets usable, so the status is printed and the
    // strong block checked. Any other error ends the command here.
    if (reader.error_code() != package::installation_success && reader.error_code() != package::installation_error_signature)
        return fail("cannot open the package (error " + std::to_string(reader.error_code()) + ")");
    std::printf("%s: status %u, %s\n", args.positional[0].c_str(), static_cast<unsigned>(status), status_text(status));

    package::strong_policy policy;
    // if_present lets a package without a strong block come out as absent rather than failed; the
    // exit rule below accepts absent.
    policy.check = package::strong_policy::mode::if_present;
    if (!make_verifier(args.trust, policy.verify, error, quelno::crypt::signed_digest::sha256))
        return fail(error);
    package::strong_block block;
    std::uint64_t file_size = 0;
    const file_ptr file(quelno::platform::open_stream(args.positional[0].c_str(), "rb"));
    if (!file || !quelno::platform::stream_file_size(file.get(), file_size))
        return fail("cannot read " + args.positional[0]);
    const package::strong_result strong =
        package::check_strong_block(file.get(), reader.files_header_offset(), file_size, policy, block);
    std::printf("strong signature: %s", package::strong_result_text(strong));
    if (strong != package::strong_result::absent)
        std::printf("; %s", describe(block).c_str());
    std::printf("\n");
    const bool strong_ok = strong == package::strong_result::passed || strong == package::strong_result::absent;
    // Exits with 1, not 0, when either check failed, even though the report was printed.
    return status == quelno::crypt::signature_valid && strong_ok ? 0 : exit_failure;
}

// The verifier built from --cert, --store or --no-verify is passed through extract_to_folder to
// the package reader.
int command_extract(const arguments& args) {
    if (args.positional.size() != 2)
        return fail("extract needs PACKAGE and FOLDER");
    package::signature_verifier verify;
    std::string error;
    if (!make_verifier(args.trust, verify, error))
        return fail(error);
    extract_summary summary;
    const auto result = extract_to_folder(args.positional[0], args.positional[1], verify, summary);
    if (result != package::installation_success)
        return fail("extraction failed (error " + std::to_string(result) + ")");
    std::printf("%s: %u files, %llu bytes\n", args.positional[1].c_str(), summary.files,
                static_cast<unsigned long long>(summary.bytes));
    return 0;
}

int command_torrent(const arguments& args) {
    // At least one tracker is required. Web seeds are optional, and both lists are passed in the
    // order given.
    if (args.positional.size() != 1 || args.trackers.empty())
        return fail("torrent needs PACKAGE and at least one --tracker");
    std::string error;
    if (!make_torrent(args.positional[0], args.trackers, args.web_seeds, error))
        return fail(error);
    std::printf("%s.torrent\n", args.positional[0].c_str());
    return 0;
}

// Reads the store and each --root as raw bytes for write_embedded_trust. The roots are
// concatenated in command-line order into one buffer, which PEM text allows because each
// certificate carries its own begin and end lines.
int command_embed(const arguments& args) {
    if (args.positional.size() != 1 || args.trust.store.empty())
        return fail("embed-certs needs EXECUTABLE and --store");
    quelno::crypt::embedded_trust trust;
    std::string bytes;
    if (!read_text(args.trust.store, bytes))
        return fail("cannot read " + args.trust.store);
    trust.store.assign(bytes.begin(), bytes.end());
    // Without --require-strong-signature the policy is 0.
    trust.policy = args.require_strong ? quelno::crypt::trust_policy_require_strong_signature : 0;
    for (const auto& root : args.trust.roots) {
        if (!read_text(root, bytes))
            return fail("cannot read " + root);
        trust.roots.insert(trust.roots.end(), bytes.begin(), bytes.end());
    }
    std::string error;
    return quelno::crypt::write_embedded_trust(args.positional[0].c_str(), trust, error) ? 0 : fail(error);
}

// TEXT is the second positional; write_fingerprint checks its length.
int command_fingerprint(const arguments& args) {
    if (args.positional.size() != 2)
        return fail("fingerprint needs EXECUTABLE and TEXT");
    std::string error;
    return bpk::write_fingerprint(args.positional[0], args.positional[1], error) ? 0 : fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    quelno::platform::program_arguments utf8_arguments(argc, argv);  // the same count, in UTF-8
    argv = utf8_arguments.argv();
    // With no command, the help goes to stderr and the exit status is 2. An explicit help request
    // prints to stdout and exits with 0.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? exit_usage : 0;
    }
    // Commands with options of their own; the packages' parser does not know them.
    if (std::strcmp(argv[1], "release") == 0)
        return run_release_command(argc, argv);
    if (std::strcmp(argv[1], "symbolize") == 0)
        return bpk::command_symbolize(argc, argv);
    arguments args;
    std::string error;
    // parse runs before the command name is checked, so an unknown option is reported even when
    // the command is unknown too.
    if (!parse(argc, argv, args, error)) {
        std::fprintf(stderr, "bpk: %s\n", error.c_str());
        return exit_usage;
    }
    // The reader's messages say what is wrong with a package, quoting its names.
    package::set_error_message_callback(
        [](const char* text) { std::fprintf(stderr, "bpk: %s\n", printable_text(text).c_str()); });
    // Each command checks its own positionals and options; an option that does not apply to the
    // command is accepted and ignored.
    const std::string command = argv[1];
    if (command == "make") return command_make(args);
    if (command == "sign") return command_sign(args);
    if (command == "list") return command_list(args);
    if (command == "verify") return command_verify(args);
    if (command == "extract") return command_extract(args);
    if (command == "torrent") return command_torrent(args);
    if (command == "embed-certs") return command_embed(args);
    if (command == "fingerprint") return command_fingerprint(args);
    // An unknown command exits with 2, the same status as a bad option.
    std::fprintf(stderr, "bpk: unknown command %s (see bpk --help)\n", command.c_str());
    return exit_usage;
}
