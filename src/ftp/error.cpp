/*
 * Builds the FtpError values that FTP code returns, and answers questions about them. Each builder
 * fixes the kind and the text together, and most leave reply_code at 0, because only a server's
 * reply carries a code. Callers then pass the error to refuses_command or is_lost_connection,
 * which go by kind and code and read the words only for the kind Other. Choosing a kind here
 * therefore decides how a failure is handled, not just how it is worded.
 */
#include "ftp/error.hpp"

#include <fmt/format.h>

#include "core/patterns.hpp"
#include "core/text.hpp"
#include "core/walk_limits.hpp"

namespace quillora {

FtpError socket_error(const boost::system::error_code& ec) {
    return {FtpErrorKind::Socket, 0, fmt::format("Connection error: {}", ec.message())};
}

FtpError tls_error(std::string_view detail) { return {FtpErrorKind::Tls, 0, fmt::format("Secure error: {}", detail)}; }

FtpError timeout_error() { return {FtpErrorKind::Timeout, 0, "Connection error: Connection timed out"}; }

FtpError closed_error() { return {FtpErrorKind::Closed, 0, "Connection error: Connection closed by the server"}; }

FtpError session_closed_error() { return {FtpErrorKind::Closed, 0, "Connection error: The FTP session was closed"}; }

FtpError reply_error(int code, std::string_view reply_text) {
    // A reply that is not valid UTF-8 shows no text rather than mangled bytes.
    std::string text = is_valid_utf8(reply_text) ? std::string(reply_text) : std::string();
    // 425 answers for the data connection, which the server would not take: a server's text
    // such as "Operation not permitted" alone does not tell the user which connection it means.
    if (code == 425)
        return {FtpErrorKind::Reply, code, fmt::format("The server refused the data connection: [{}] {}", code, text)};
    return {FtpErrorKind::Reply, code, fmt::format("Invalid response: [{}] {}", code, text)};
}

// Worded by reply_error, but the kind becomes Closed while the code stays. A 500 received this way
// thus counts as a lost connection in is_lost_connection and not as a refused command in
// refuses_command.
FtpError clear_text_reply_error(int code, std::string_view reply_text) {
    FtpError error = reply_error(code, reply_text);
    error.kind = FtpErrorKind::Closed;
    return error;
}

FtpError syntax_error() { return {FtpErrorKind::Syntax, 0, "Response contains an invalid syntax"}; }

// Shares the kind Syntax with unreadable replies, so is_lost_connection answers false for it.
FtpError listing_too_large_error() { return {FtpErrorKind::Syntax, 0, listing_too_large_text()}; }

// Unlike reply_error, which drops text that is not valid UTF-8, this passes the reply through
// sanitize_utf8 and shows the result.
FtpError address_error(std::string_view reply_text) {
    return {FtpErrorKind::Address, 0, fmt::format("Invalid address: {}", sanitize_utf8(reply_text))};
}

FtpError control_characters_error() { return {FtpErrorKind::Input, 0, "Invalid path: contains control characters"}; }

FtpError unwritable_name_error() {
    return {FtpErrorKind::Input, 0, "Invalid path: the server's names are Latin-1, which cannot write this name"};
}

FtpError short_file_error(std::uint64_t received, std::uint64_t expected) {
    return {FtpErrorKind::Short, 0, fmt::format("the server sent {} of {} bytes", received, expected)};
}

FtpError other_error(std::string text) { return {FtpErrorKind::Other, 0, std::move(text)}; }

FtpError local_error(std::string text) { return {FtpErrorKind::Local, 0, std::move(text)}; }

bool refuses_command(const FtpError& error) {
    // The kind is tested as well as the code, since clear_text_reply_error keeps a code under the
    // kind Closed.
    return error.kind == FtpErrorKind::Reply &&
           (error.reply_code == 500 || error.reply_code == 502 || error.reply_code == 504);
}

bool is_lost_connection(const FtpError& error) {
    // There is no default case: each kind is named, so a new one has to be placed here on purpose
    // or it falls through to the text test.
    switch (error.kind) {
        case FtpErrorKind::Socket:
        case FtpErrorKind::Tls:
        case FtpErrorKind::Timeout:
        case FtpErrorKind::Closed: return true;
        case FtpErrorKind::Reply: return error.reply_code == 421;  // service closing the control connection
        case FtpErrorKind::Syntax:
        case FtpErrorKind::Address:
        case FtpErrorKind::Input:
        case FtpErrorKind::Short:
        case FtpErrorKind::Local: return false;
        case FtpErrorKind::Other: break;
    }
    // Only Other gets here from the named kinds.
    return is_connection_error(error.text);
}

}  // namespace quillora
