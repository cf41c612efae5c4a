// Failures of the FTP client: the text the user sees, and the kind of failure beside it, so that
// callers decide "connection lost" from what happened rather than from words in a message.
#pragma once
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillora {

enum class FtpErrorKind {
    Socket,   // an I/O failure of the TCP connection
    Tls,      // a TLS failure
    Timeout,  // the server did not answer in time
    Closed,   // the server closed the connection
    Reply,    // the server answered with an unexpected reply code
    Syntax,   // the server's reply could not be read
    Address,  // a passive-mode address could not be read
    Input,    // refused before anything was sent
    Short,    // the server ended a file short of the size it gave: the connection is fine
    Local,    // a failure on this side (the local disk, a cancellation): the connection is fine
    Other,    // a text from elsewhere (a failed worker task): only its words can tell
};

struct FtpError {
    FtpErrorKind kind = FtpErrorKind::Other;
    int reply_code = 0;  // for Reply
    std::string text;

    // The same failure under the caller's message.
    FtpError with_text(std::string new_text) const { return FtpError{kind, reply_code, std::move(new_text)}; }
};

template <class T>
using FtpResult = std::expected<T, FtpError>;
using FtpStatus = FtpResult<void>;

inline std::unexpected<FtpError> ftp_fail(FtpError error) { return std::unexpected<FtpError>(std::move(error)); }

// The texts of each kind.
FtpError socket_error(const boost::system::error_code& ec);
FtpError tls_error(std::string_view detail);
FtpError timeout_error();
FtpError closed_error();
// The session was closed on this side while the connection was in use.
FtpError session_closed_error();
FtpError reply_error(int code, std::string_view reply_text);
// A reply the server sent in plain text past TLS before it hung up: its words, a lost connection.
FtpError clear_text_reply_error(int code, std::string_view reply_text);
FtpError syntax_error();
FtpError listing_too_large_error();
FtpError address_error(std::string_view reply_text);
FtpError control_characters_error();
// A name the server's character set (Latin-1) cannot write.
FtpError unwritable_name_error();
FtpError short_file_error(std::uint64_t received, std::uint64_t expected);
FtpError other_error(std::string text);
FtpError local_error(std::string text);

// The server does not know or does not allow the command (500, 502, 504): a refusal of the command
// itself, not of its argument or its data connection.
bool refuses_command(const FtpError& error);

// Whether the connection the failure happened on is gone: decided by the kind; a failure without
// a kind falls back to the words of its text.
bool is_lost_connection(const FtpError& error);

}  // namespace quillora
