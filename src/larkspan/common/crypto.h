// Hashes, random identifiers and Base64 (OpenSSL underneath).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspan {

std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
std::string md5_hex(std::string_view data);     // 32 lower-case hex digits

// Sets OpenSSL up now on the calling thread, configuration included (once a
// process; later calls do nothing). OpenSSL tears its state down at exit,
// in a handler it registers when it is set up. A part that starts a thread
// that may hash and stops it at exit calls this first, before it registers
// its own stop: the stop then runs before OpenSSL's tear-down, and the
// thread ends while OpenSSL can still free what it keeps for that thread.
void prepare_crypto() noexcept;

// A random UUID version 4 (RFC 4122 variant) in canonical lower-case form,
// from a cryptographically strong source.
std::string uuid4();

// n random bytes as 2n lower-case hex digits.
std::string random_hex(size_t n_bytes);

// Whether two texts are equal, in a time that does not tell where they
// differ (for keys and tokens).
bool constant_time_equal(std::string_view a, std::string_view b);

std::string base64_encode(std::string_view bytes);
// Strict standard Base64 (A-Z a-z 0-9 + /, '=' padding; blanks and line
// breaks are ignored). No value when the text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);
// Lenient Base64: every character outside the alphabet and '=' is skipped
// (line breaks, blanks, any other byte); what remains must be complete groups
// of four with padding only at the end. No value otherwise.
std::optional<std::string> base64_decode_lenient(std::string_view text);
// True when every character is of the Base64 alphabet (or padding/blank).
bool is_base64_text(std::string_view text);

}  // namespace larkspan
