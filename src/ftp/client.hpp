// The FTP protocol over one control connection: replies, commands, login, explicit TLS and
// passive data connections. Synchronous; every wait is bounded by a deadline. A client is used by
// one thread at a time.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/error.hpp"
#include "ftp/socket.hpp"

namespace quillora {

class TlsConfig;

enum class FtpTransferType { Image, Ascii };

// What a session knows of how its server writes names. Most write UTF-8: one that took
// "OPTS UTF8 ON" (asked again on each connection, as the option holds for one), or one that
// refused it and names UTF8 among its features. One that refused it, names no UTF8 feature and
// then sends a name that is no UTF-8 writes Latin-1, from then on both ways:
// names it sends are read as Latin-1, and paths sent to it are written in Latin-1.
enum class FtpCharset : std::uint8_t { Unknown, Utf8ByOption, Utf8Feature, Refused, Latin1 };
using FtpCharsetMemo = std::shared_ptr<std::atomic<FtpCharset>>;

struct FtpReply {
    int code = 0;
    std::string text;  // the reply's lines without their code prefix, joined by "\n"
};

struct FtpTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};  // connect, greeting, TLS and login together
    std::chrono::milliseconds io{std::chrono::seconds(30)};       // each read or write
};

class FtpClient;

// One open passive data connection. Finish it with FtpClient::finish_data to read the closing
// reply; dropping it instead leaves that reply unread.
class FtpDataStream {
public:
    // `stop` is asked several times a second while a read or write waits; once it answers true
    // the call ends as failed, and the stream with it.
    FtpResult<std::size_t> read_some(std::span<char> into, const std::function<bool()>& stop = {});
    FtpStatus write_all(std::string_view bytes, const std::function<bool()>& stop = {});

private:
    friend class FtpClient;
    FtpDataStream(FtpClient& client, std::unique_ptr<FtpSocket> socket) : client_(client), socket_(std::move(socket)) {}
    FtpClient& client_;
    std::unique_ptr<FtpSocket> socket_;
};

class FtpClient {
public:
    // TCP connection and the 220 greeting. Until end_connect_phase() every operation also stays
    // within the connect time-out counted from here.
    // `stop` ends every wait of this client and of its data connections once raised.
    static FtpResult<std::unique_ptr<FtpClient>> connect(const std::string& host, std::uint16_t port,
                                                         const FtpTimeouts& timeouts = {}, FtpSessionStop stop = {});
    // Shares the session's knowledge of the server's names; without it names are UTF-8.
    void use_charset(FtpCharsetMemo charset) { charset_ = std::move(charset); }
    // "OPTS UTF8 ON" while the session does not know yet, FEAT when refused; the answers decide.
    void ask_for_utf8();
    void end_connect_phase() { phase_deadline_.reset(); }

    // AUTH TLS, the handshake with server_name, then PBSZ 0 and PROT P so data is protected too.
    FtpStatus upgrade_to_tls(std::shared_ptr<TlsConfig> config, const std::string& server_name);
    FtpStatus login(std::string_view user, std::string_view password);
    // A new login of the same user on the same server, standing in `folder` unless it is empty.
    using Relogin = std::function<FtpResult<std::unique_ptr<FtpClient>>(std::string_view folder)>;
    // Under TLS 1.3 every data connection resumes with a ticket of its own, and a server may hand
    // out too few (none on an upload's data connection): once they are used up, the next data
    // connection would offer nothing and a server that insists on resumption would refuse it. So
    // the client then logs in again through `relogin`, whose fresh handshake brings new tickets,
    // and carries on over that connection in the same folder and transfer type.
    void renew_with(Relogin relogin) { relogin_ = std::move(relogin); }

    // TYPE I and TYPE A, sent whatever the connection's type.
    FtpStatus set_type_image();
    FtpStatus set_type_ascii();
    // The type the server last accepted with a TYPE reply: none before the first, nor after a TYPE
    // that failed. Nothing else changes it (a listing sends no TYPE).
    std::optional<FtpTransferType> transfer_type() const { return type_; }
    // TYPE only when the server is not known to be in `wanted` already.
    FtpStatus use_type(FtpTransferType wanted);
    FtpResult<std::string> pwd();
    FtpStatus cwd(std::string_view path);
    FtpStatus noop();
    FtpResult<std::uint64_t> size(std::string_view path);
    // SIZE with the passive request of a data connection sent right behind it, in one write: a
    // store that first asks whether its file is there then opens its data connection a round trip
    // sooner. The passive answer is kept for the next open_data; any other command drops it first.
    FtpResult<std::uint64_t> size_before_data(std::string_view path);
    // Asks, once per connection, that MLSD and MLST name each object's unique fact as well; what
    // the server answers does not matter.
    void request_unique_fact();
    // QUIT and close; the outcome does not matter to anyone.
    void quit();
    // QUIT in two halves, so several connections can wait for their answers together: the
    // command goes out, then finish_quit waits for the reply until `until` at most and closes.
    // The client no longer heeds its session's stop, which its caller has usually raised.
    void send_quit(FtpDeadline until);
    void finish_quit();

    // A raw command line; a reply whose code is not accepted is a failure.
    FtpResult<FtpReply> command(std::string_view line, std::initializer_list<int> accepted);

    // Listings through a data connection, one text per line without its line end. The sink forms
    // take each line as it arrives, so a long listing is read while the server still writes it.
    using LineSink = std::function<void(std::string_view line)>;
    FtpStatus list(std::optional<std::string_view> path, const LineSink& sink);
    FtpStatus mlsd(std::optional<std::string_view> path, const LineSink& sink);
    FtpResult<std::vector<std::string>> list(std::optional<std::string_view> path = std::nullopt);
    FtpResult<std::vector<std::string>> mlsd(std::optional<std::string_view> path = std::nullopt);

    // Opens a passive data connection to the control connection's peer and sends `command_line`
    // on the control connection (RETR, STOR, LIST, ...).
    FtpResult<std::unique_ptr<FtpDataStream>> open_data(std::string_view command_line);
    // open_data for a store whose content starts with `first`: over a plain connection those bytes
    // go out on the data connection right behind the command, as far as it takes them at once,
    // rather than a round trip later, after the server's preliminary reply. When `first` is all of
    // it and all went, the data connection closes at once too and the store ends with the server's
    // answer. A server that refuses the command only ever had them in its socket buffer. Over TLS,
    // whose handshake follows the reply, nothing goes ahead.
    struct StoreOpening {
        std::unique_ptr<FtpDataStream> stream;  // for the rest and finish_data; none once it ended
        std::size_t sent = 0;                   // of `first`, already on its way
        FtpStatus ended;                        // without a stream: the closing reply's outcome
    };
    FtpResult<StoreOpening> open_store(std::string_view command_line, std::string_view first, bool first_is_all);
    // Closes the data stream (close_notify first over TLS) and reads the closing reply.
    FtpStatus finish_data(std::unique_ptr<FtpDataStream> stream);
    // finish_data for a stream the server has ended, with the passive request of the next data
    // connection sent before the closing reply is read, so that a file right behind opens its data
    // connection a round trip sooner. The answer is kept as size_before_data keeps it, and only
    // briefly: a server may give up a port no one connects to.
    FtpStatus finish_data_asking_next(std::unique_ptr<FtpDataStream> stream);
    // Closes the data stream without reading the closing reply, which stays unread on the control
    // connection; over TLS close_notify goes first, so the server sees where the data ended.
    void abandon_data(std::unique_ptr<FtpDataStream> stream);

    bool is_tls() const { return tls_ != nullptr; }
    const FtpSocket& control_socket() const { return *socket_; }

private:
    friend class FtpDataStream;
    FtpClient(std::unique_ptr<FtpSocket> socket, const FtpTimeouts& timeouts, FtpDeadline phase_deadline);

    FtpDeadline deadline() const;
    FtpStatus send_line(std::string_view line);
    // Several commands in one write; their replies come in their order.
    FtpStatus send_lines(std::initializer_list<std::string_view> lines);
    FtpResult<std::string> read_line();
    FtpResult<FtpReply> read_reply();
    FtpResult<FtpReply> read_framed_reply();
    // The reply that ends a command: preliminary 1xx replies not in `accepted` are passed over.
    FtpResult<FtpReply> read_final_reply(std::initializer_list<int> accepted);
    FtpResult<FtpReply> expect(std::string_view line, std::initializer_list<int> accepted);
    FtpResult<std::uint16_t> passive_port();
    // The answer to EPSV (or PASV once EPSV was refused) sent earlier.
    FtpResult<std::uint16_t> read_passive_reply();
    FtpResult<std::uint16_t> passive_from(const FtpReply& reply);
    // Ends a data connection whose closing reply is still to be read.
    void close_data(std::unique_ptr<FtpDataStream> stream);
    // A passive answer kept for the next open_data; a lost connection is the one failure it answers.
    FtpStatus keep_passive(const FtpResult<std::uint16_t>& port);
    // Whether the next data connection logs in anew first (see renew_with): it asks its own port.
    bool renews_before_data() const;
    FtpResult<std::uint64_t> size_from(const FtpResult<FtpReply>& reply) const;
    FtpStatus retrieve_lines(std::string_view command_line, const LineSink& sink);
    // Takes the place of a fresh login when the TLS session tickets are used up; where that
    // login fails this connection carries on as it is.
    void renew_when_tickets_used_up();
    // The data connection of `command_line` (not sent yet), to the port of a passive request.
    FtpResult<std::unique_ptr<FtpSocket>> connect_data(std::string_view command_line);
    // After a data connection failed: the server's closing reply, read so that the next command
    // gets its own reply; an error reply explains the failure better than the data side.
    FtpError settle_failed_transfer(FtpError data_error);
    // Whether a name or path the server sent is Latin-1, which the first one that is no UTF-8
    // decides where the server refused UTF-8; from_server answers it as UTF-8.
    bool names_in_latin1(std::string_view text);
    std::string from_server(std::string_view text);
    // A command line as the server reads it.
    FtpResult<std::string> to_server(std::string_view line) const;

    std::unique_ptr<FtpSocket> socket_;
    FtpTimeouts timeouts_;
    std::optional<FtpDeadline> phase_deadline_;
    std::shared_ptr<TlsConfig> tls_;
    FtpSessionStop stop_;
    FtpCharsetMemo charset_;
    std::string server_name_;
    std::string input_;
    std::size_t input_pos_ = 0;
    bool epsv_refused_ = false;
    struct PassiveAhead {
        std::uint16_t port;
        FtpDeadline usable_until;
    };
    std::optional<PassiveAhead> passive_ahead_;  // a data port asked for ahead of its command
    bool unique_fact_requested_ = false;
    bool ask_ahead_refused_ = false;  // a passive request sent ahead was answered with a refusal
    std::optional<FtpTransferType> type_;
    Relogin relogin_;
};

// Splits data into lines at "\n", dropping a "\r" before it; a last line without its end counts.
std::vector<std::string> split_lines(std::string_view data);

// The port of a 227 reply (its address is not used) and of a 229 reply.
std::optional<std::uint16_t> parse_pasv_port(std::string_view text);
std::optional<std::uint16_t> parse_epsv_port(std::string_view text);
// The folder of a 257 reply: the quoted text with "" read as ".
std::optional<std::string> parse_pwd_reply(std::string_view text);

}  // namespace quillora
