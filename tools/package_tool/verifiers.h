#pragma once
// How the tool decides a package's signature: with one certificate (the
// signature alone), with a certificate store as the updater does (subject,
// chain, signature), or not at all.

#include <string>
#include <vector>

#include "package/package_reader.h"

namespace brennamor::package_tool {

struct trust_options {
    std::string certificate;          // --cert
    std::string store;                // --store
    std::vector<std::string> roots;   // --root, any number
    std::string subject;              // --subject; the build's publisher subject when empty
    bool skip = false;                // --no-verify
};

// digest: the hash the signatures are made over (SHA-256 for the strong block).
bool make_verifier(const trust_options& options, package::signature_verifier& out, std::string& error,
                   quelno::crypt::signed_digest digest = quelno::crypt::signed_digest::sha1);

const char* status_text(quelno::crypt::error_status status) noexcept;

}  // namespace brennamor::package_tool
