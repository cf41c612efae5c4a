#include "ftp/client.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/walk_limits.hpp"
#include "ftp/tls.hpp"

namespace quillora {

namespace {

constexpr const char* kLogTarget = "app_lib::ftp";

// A hostile server must not make us buffer without end.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
constexpr int kMaxPreliminaryReplies = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool accepted_code(int code, std::initializer_list<int> accepted) {
    return std::find(accepted.begin(), accepted.end(), code) != accepted.end();
}

std::string with_argument(std::string_view verb, std::string_view argument) {
    std::string line(verb);
    line += ' ';
    line += argument;
    return line;
}

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Nothing when the text holds a character that Latin-1 cannot write.
std::optional<std::string> utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

// ---- data streams -------------------------------------------------------------------------

FtpResult<std::size_t> FtpDataStream::read_some(std::span<char> into, const std::function<bool()>& stop) {
    return socket_->read_some(into, client_.deadline(), stop);
}

FtpStatus FtpDataStream::write_all(std::string_view bytes, const std::function<bool()>& stop) {
    return socket_->write_all(bytes, client_.deadline(), stop);
}

// ---- client -------------------------------------------------------------------------------

FtpClient::FtpClient(std::unique_ptr<FtpSocket> socket, const FtpTimeouts& timeouts, FtpDeadline phase_deadline)
    : socket_(std::move(socket)), timeouts_(timeouts), phase_deadline_(phase_deadline) {}

FtpResult<std::unique_ptr<FtpClient>> FtpClient::connect(const std::string& host, std::uint16_t port,
                                                         const FtpTimeouts& timeouts, FtpSessionStop stop) {
    const FtpDeadline phase_deadline = FtpClock::now() + timeouts.connect;
    auto socket = FtpSocket::connect(host, port, std::min(phase_deadline, FtpClock::now() + timeouts.io), stop);
    if (!socket) return ftp_fail(socket.error());
    std::unique_ptr<FtpClient> client(new FtpClient(std::move(*socket), timeouts, phase_deadline));
    client->server_name_ = host;
    client->stop_ = std::move(stop);
    auto greeting = client->read_final_reply({});
    if (!greeting) return ftp_fail(greeting.error());
    if (greeting->code != 220) return ftp_fail(reply_error(greeting->code, greeting->text));
    return client;
}

FtpDeadline FtpClient::deadline() const {
    FtpDeadline io = FtpClock::now() + timeouts_.io;
    return phase_deadline_ ? std::min(io, *phase_deadline_) : io;
}

FtpStatus FtpClient::send_line(std::string_view line) { return send_lines({line}); }

FtpStatus FtpClient::send_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view line : lines) {
        // The one gate for every command: a CR, LF or NUL in an argument would start a command of
        // its own on the server.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return ftp_fail(control_characters_error());
        auto server = to_server(line);
        if (!server) return ftp_fail(server.error());
        out += *server;
        out += "\r\n";
    }
    passive_ahead_.reset();
    return socket_->write_all(out, deadline());
}

FtpResult<std::string> FtpClient::to_server(std::string_view line) const {
    if (!charset_ || charset_->load() != FtpCharset::Latin1) return std::string(line);
    auto latin1 = utf8_to_latin1(line);
    if (!latin1) return ftp_fail(unwritable_name_error());
    return std::move(*latin1);
}

bool FtpClient::names_in_latin1(std::string_view text) {
    if (!charset_) return false;
    FtpCharset known = charset_->load();
    if (known == FtpCharset::Refused && !is_valid_utf8(text)) {
        charset_->compare_exchange_strong(known, FtpCharset::Latin1);
        known = charset_->load();
    }
    return known == FtpCharset::Latin1;
}

std::string FtpClient::from_server(std::string_view text) {
    return names_in_latin1(text) ? latin1_to_utf8(text) : std::string(text);
}

void FtpClient::ask_for_utf8() {
    if (!charset_) return;
    const FtpCharset known = charset_->load();
    if (known == FtpCharset::Utf8ByOption) {
        (void)expect("OPTS UTF8 ON", {200, 202});
        return;
    }
    if (known != FtpCharset::Unknown) return;
    // Nothing when the connection was lost: that says nothing about the server's names.
    auto decide = [this]() -> std::optional<FtpCharset> {
        auto opts = expect("OPTS UTF8 ON", {200, 202});
        if (opts) return FtpCharset::Utf8ByOption;
        if (is_lost_connection(opts.error())) return std::nullopt;
        // Some servers that always speak UTF-8 refuse the option but name UTF8 among their features.
        auto features = expect("FEAT", {211});
        if (!features && is_lost_connection(features.error())) return std::nullopt;
        if (features)
            for (const auto& line : split_lines(features->text))
                if (unicode_lower(trim_unicode_space(line)) == "utf8") return FtpCharset::Utf8Feature;
        return FtpCharset::Refused;
    };
    FtpCharset unknown = FtpCharset::Unknown;
    if (auto decided = decide()) charset_->compare_exchange_strong(unknown, *decided);
}

FtpResult<std::string> FtpClient::read_line() {
    for (;;) {
        std::size_t end = input_.find('\n', input_pos_);
        if (end != std::string::npos) {
            std::size_t stop = end > input_pos_ && input_[end - 1] == '\r' ? end - 1 : end;
            std::string line = input_.substr(input_pos_, stop - input_pos_);
            input_pos_ = end + 1;
            return line;
        }
        if (input_.size() - input_pos_ > kMaxLineBytes) return ftp_fail(syntax_error());
        if (input_pos_ > 0) {
            input_.erase(0, input_pos_);
            input_pos_ = 0;
        }
        char chunk[4096];
        auto n = socket_->read_some(chunk, deadline());
        if (!n) return ftp_fail(n.error());
        if (*n == 0) return ftp_fail(closed_error());
        input_.append(chunk, *n);
    }
}

FtpResult<FtpReply> FtpClient::read_reply() {
    auto reply = read_framed_reply();
    // A reply that breaks the framing leaves no telling where the next one starts: the connection
    // is done, and the commands after this one see it as lost and reconnect.
    if (!reply && reply.error().kind == FtpErrorKind::Syntax) socket_->close();
    return reply;
}

FtpResult<FtpReply> FtpClient::read_framed_reply() {
    auto first = read_line();
    if (!first) return ftp_fail(first.error());
    const std::string& head = *first;
    if (head.size() < 3 || !is_digit(head[0]) || !is_digit(head[1]) || !is_digit(head[2]) || head[0] < '1' ||
        head[0] > '5' || (head.size() > 3 && head[3] != ' ' && head[3] != '-'))
        return ftp_fail(syntax_error());
    FtpReply reply{(head[0] - '0') * 100 + (head[1] - '0') * 10 + (head[2] - '0'),
                   head.size() > 4 ? head.substr(4) : std::string()};
    if (head.size() > 3 && head[3] == '-') {
        // A multi-line reply ends at the line that starts with the same code and a space.
        const std::string end_mark = head.substr(0, 3) + ' ';
        for (;;) {
            auto line = read_line();
            if (!line) return ftp_fail(line.error());
            if (reply.text.size() + line->size() > kMaxReplyBytes) return ftp_fail(syntax_error());
            reply.text += '\n';
            if (line->starts_with(end_mark) || *line == head.substr(0, 3)) {
                reply.text += line->size() > 4 ? line->substr(4) : std::string();
                break;
            }
            reply.text += *line;
        }
    }
    return reply;
}

FtpResult<FtpReply> FtpClient::read_final_reply(std::initializer_list<int> accepted) {
    for (int preliminary = 0;; ++preliminary) {
        auto reply = read_reply();
        if (!reply || reply->code >= 200 || accepted_code(reply->code, accepted)) return reply;
        // A 1xx where none is asked for precedes the real reply; a server that sends nothing else
        // has lost its place.
        if (preliminary == kMaxPreliminaryReplies) {
            socket_->close();
            return ftp_fail(syntax_error());
        }
    }
}

FtpResult<FtpReply> FtpClient::expect(std::string_view line, std::initializer_list<int> accepted) {
    if (auto sent = send_line(line); !sent) return ftp_fail(sent.error());
    auto reply = read_final_reply(accepted);
    if (!reply) return ftp_fail(reply.error());
    if (!accepted_code(reply->code, accepted)) return ftp_fail(reply_error(reply->code, reply->text));
    return reply;
}

FtpResult<FtpReply> FtpClient::command(std::string_view line, std::initializer_list<int> accepted) {
    return expect(line, accepted);
}

FtpStatus FtpClient::upgrade_to_tls(std::shared_ptr<TlsConfig> config, const std::string& server_name) {
    if (auto r = expect("AUTH TLS", {234}); !r) return ftp_fail(r.error());
    if (auto r = socket_->start_tls(config, server_name, false, deadline()); !r) return r;
    tls_ = std::move(config);
    server_name_ = server_name;
    if (auto r = expect("PBSZ 0", {200}); !r) return ftp_fail(r.error());
    if (auto r = expect("PROT P", {200}); !r) return ftp_fail(r.error());
    return {};
}

FtpStatus FtpClient::login(std::string_view user, std::string_view password) {
    auto reply = expect(with_argument("USER", user), {230, 202, 331});
    if (!reply) return ftp_fail(reply.error());
    if (reply->code == 331) {
        auto pass = expect(with_argument("PASS", password), {230, 202});
        if (!pass) return ftp_fail(pass.error());
    }
    return {};
}

FtpStatus FtpClient::set_type_image() {
    type_.reset();
    if (auto r = expect("TYPE I", {200}); !r) return ftp_fail(r.error());
    type_ = FtpTransferType::Image;
    return {};
}

FtpStatus FtpClient::set_type_ascii() {
    type_.reset();
    auto r = expect("TYPE A N", {200});
    // Some servers know only the bare form, whose format control is N anyway.
    if (!r && r.error().kind == FtpErrorKind::Reply && (r.error().reply_code == 504 || r.error().reply_code == 501))
        r = expect("TYPE A", {200});
    if (!r) return ftp_fail(r.error());
    type_ = FtpTransferType::Ascii;
    return {};
}

FtpStatus FtpClient::use_type(FtpTransferType wanted) {
    if (type_ == wanted) return {};
    return wanted == FtpTransferType::Image ? set_type_image() : set_type_ascii();
}

FtpResult<std::string> FtpClient::pwd() {
    auto reply = expect("PWD", {257});
    if (!reply) return ftp_fail(reply.error());
    auto folder = parse_pwd_reply(reply->text);
    if (!folder) return ftp_fail(syntax_error());
    return from_server(*folder);
}

FtpStatus FtpClient::cwd(std::string_view path) {
    if (auto r = expect(with_argument("CWD", path), {250, 200}); !r) return ftp_fail(r.error());
    return {};
}

FtpStatus FtpClient::noop() {
    if (auto r = expect("NOOP", {200}); !r) return ftp_fail(r.error());
    return {};
}

FtpResult<std::uint64_t> FtpClient::size(std::string_view path) {
    return size_from(expect(with_argument("SIZE", path), {213}));
}

FtpResult<std::uint64_t> FtpClient::size_before_data(std::string_view path) {
    if (renews_before_data()) return size(path);
    if (auto sent = send_lines({with_argument("SIZE", path), epsv_refused_ ? "PASV" : "EPSV"}); !sent)
        return ftp_fail(sent.error());
    auto reply = read_final_reply({});
    if (!reply) return ftp_fail(reply.error());
    if (auto kept = keep_passive(read_passive_reply()); !kept) return ftp_fail(kept.error());
    if (reply->code != 213) return ftp_fail(reply_error(reply->code, reply->text));
    return size_from(std::move(*reply));
}

FtpResult<std::uint64_t> FtpClient::size_from(const FtpResult<FtpReply>& reply) const {
    if (!reply) return ftp_fail(reply.error());
    std::uint64_t value = 0;
    std::string_view text = reply->text;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || text.empty()) return ftp_fail(syntax_error());
    return value;
}

void FtpClient::request_unique_fact() {
    if (std::exchange(unique_fact_requested_, true)) return;
    (void)expect(
        "OPTS MLST "
        "type;size;modify;perm;unique;unix.mode;unix.uid;unix.gid;unix.owner;unix.group;unix.ownername;unix.groupname;",
        {200});
}

void FtpClient::quit() {
    (void)expect("QUIT", {221});
    socket_->close();
}

void FtpClient::send_quit(FtpDeadline until) {
    socket_->forget_session_stop();
    stop_.reset();
    phase_deadline_ = phase_deadline_ ? std::min(*phase_deadline_, until) : until;
    (void)send_line("QUIT");
}

void FtpClient::finish_quit() {
    (void)read_final_reply({});
    socket_->close();
}

bool FtpClient::renews_before_data() const { return tls_ && relogin_ && tls_->tickets_used_up(); }

FtpStatus FtpClient::keep_passive(const FtpResult<std::uint16_t>& port) {
    // Well within the shortest wait for a data connection seen in a server (30 s): past it the
    // server may have closed the port, or even said so on the control connection.
    constexpr auto kAheadLife = std::chrono::seconds(2);
    // Any answer to the passive request but a lost connection leaves open_data to ask again.
    if (port)
        passive_ahead_ = PassiveAhead{*port, FtpClock::now() + kAheadLife};
    else if (is_lost_connection(port.error()))
        return ftp_fail(port.error());
    return {};
}

FtpResult<std::uint16_t> FtpClient::passive_port() {
    // One kept too long is asked for again; the new request replaces the server's old port.
    if (auto ahead = std::exchange(passive_ahead_, std::nullopt); ahead && FtpClock::now() < ahead->usable_until)
        return ahead->port;
    const bool extended = !epsv_refused_;
    if (auto sent = send_line(extended ? "EPSV" : "PASV"); !sent) return ftp_fail(sent.error());
    auto port = read_passive_reply();
    // EPSV not offered: PASV from now on.
    if (!port && extended && epsv_refused_) return passive_port();
    return port;
}

FtpResult<std::uint16_t> FtpClient::read_passive_reply() {
    auto reply = read_final_reply({});
    if (!reply) return ftp_fail(reply.error());
    return passive_from(*reply);
}

FtpResult<std::uint16_t> FtpClient::passive_from(const FtpReply& reply) {
    if (!epsv_refused_) {
        if (reply.code == 229) {
            auto port = parse_epsv_port(reply.text);
            if (!port) return ftp_fail(address_error(reply.text));
            return *port;
        }
        if (reply.code != 421) epsv_refused_ = true;
        return ftp_fail(reply_error(reply.code, reply.text));
    }
    if (reply.code != 227) return ftp_fail(reply_error(reply.code, reply.text));
    auto port = parse_pasv_port(reply.text);
    if (!port) return ftp_fail(address_error(reply.text));
    return *port;
}

FtpResult<std::unique_ptr<FtpSocket>> FtpClient::connect_data(std::string_view command_line) {
    if (command_line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return ftp_fail(control_characters_error());
    renew_when_tickets_used_up();
    auto port = passive_port();
    if (!port) return ftp_fail(port.error());
    // Only ever the control connection's peer: the address in a 227 reply is not followed.
    // No SO_RCVBUF/SO_SNDBUF: a fixed size would end the kernel's autotuning, whose buffers grow
    // well past what those options may set (net.core.rmem_max).
    return socket_->connect_beside(*port, deadline(), stop_);
}

FtpResult<std::unique_ptr<FtpDataStream>> FtpClient::open_data(std::string_view command_line) {
    auto data = connect_data(command_line);
    if (!data) return ftp_fail(data.error());
    auto reply = expect(command_line, {125, 150});
    if (!reply) return ftp_fail(reply.error());
    // The handshake follows the command: some servers reset a data connection whose TLS hello
    // arrives before it.
    if (tls_) {
        if (auto r = (*data)->start_tls(tls_, server_name_, true, deadline()); !r)
            return ftp_fail(settle_failed_transfer(r.error()));
    }
    return std::unique_ptr<FtpDataStream>(new FtpDataStream(*this, std::move(*data)));
}

FtpResult<FtpClient::StoreOpening> FtpClient::open_store(std::string_view command_line, std::string_view first,
                                                         bool first_is_all) {
    if (tls_) {
        auto stream = open_data(command_line);
        if (!stream) return ftp_fail(stream.error());
        return StoreOpening{std::move(*stream), 0, {}};
    }
    auto data = connect_data(command_line);
    if (!data) return ftp_fail(data.error());
    if (auto sent = send_line(command_line); !sent) return ftp_fail(sent.error());
    StoreOpening opening{nullptr, (*data)->send_now(first), {}};
    const bool ended = first_is_all && opening.sent == first.size();
    if (ended) (*data)->close();
    auto reply = read_final_reply({125, 150});
    if (!reply) return ftp_fail(reply.error());
    const bool preliminary = reply->code == 125 || reply->code == 150;
    // A server may skip the preliminary reply of a store it ended at once.
    if (!preliminary && !(ended && (reply->code == 226 || reply->code == 250)))
        return ftp_fail(reply_error(reply->code, reply->text));
    if (!ended) {
        opening.stream.reset(new FtpDataStream(*this, std::move(*data)));
        return opening;
    }
    if (preliminary) {
        auto closing = read_final_reply({});
        if (!closing)
            opening.ended = ftp_fail(closing.error());
        else if (closing->code != 226 && closing->code != 250)
            opening.ended = ftp_fail(reply_error(closing->code, closing->text));
    }
    return opening;
}

void FtpClient::renew_when_tickets_used_up() {
    if (!renews_before_data()) return;
    auto folder = pwd();
    if (!folder && is_lost_connection(folder.error())) return;  // the next command tells
    auto fresh = relogin_(folder ? std::string_view(*folder) : std::string_view());
    if (!fresh) {
        log_info(kLogTarget, "[ftp] Logging in again for new TLS session tickets failed: {}", fresh.error().text);
        return;  // a server that does not insist on resumption still takes the data connection
    }
    FtpClient& next = **fresh;
    if (type_ == FtpTransferType::Ascii && !next.set_type_ascii()) {
        next.quit();
        return;
    }
    log_debug(kLogTarget, "[ftp] TLS session tickets used up: continuing on a new login");
    std::swap(socket_, next.socket_);
    std::swap(tls_, next.tls_);
    std::swap(input_, next.input_);
    std::swap(input_pos_, next.input_pos_);
    std::swap(unique_fact_requested_, next.unique_fact_requested_);
    std::swap(type_, next.type_);
    passive_ahead_.reset();  // a port of the worn-out connection's
    next.quit();             // the worn-out connection
}

void FtpClient::close_data(std::unique_ptr<FtpDataStream> stream) {
    // close_notify on every data connection, downloads too: a TLS session closed without it is
    // no longer resumable, and the next data connection would be refused.
    stream->socket_->shutdown_tls(deadline());
    stream->socket_->close();
}

FtpStatus FtpClient::finish_data(std::unique_ptr<FtpDataStream> stream) {
    close_data(std::move(stream));
    auto reply = read_final_reply({});
    if (!reply) return ftp_fail(reply.error());
    if (reply->code != 226 && reply->code != 250) return ftp_fail(reply_error(reply->code, reply->text));
    return {};
}

FtpStatus FtpClient::finish_data_asking_next(std::unique_ptr<FtpDataStream> stream) {
    if (ask_ahead_refused_ || renews_before_data()) return finish_data(std::move(stream));
    close_data(std::move(stream));
    const int passive_code = epsv_refused_ ? 227 : 229;
    if (auto sent = send_line(epsv_refused_ ? "PASV" : "EPSV"); !sent) return ftp_fail(sent.error());
    auto first = read_final_reply({});
    if (!first) return ftp_fail(first.error());
    const auto ended_well = [](const FtpReply& reply) { return reply.code == 226 || reply.code == 250; };
    auto second = read_final_reply({});
    // The transfer's outcome is the closing reply's: a connection lost after a good end fails
    // whoever uses it next.
    if (!second) return ended_well(*first) ? FtpStatus{} : ftp_fail(second.error());
    // A server that reads commands while it still ends a transfer may answer the passive request
    // first, or refuse it then: of two replies, the closing one is the one that is no passive
    // answer, and a good end wins over a refusal.
    const bool passive_first = first->code == passive_code;
    const bool first_closes = !passive_first && (ended_well(*first) || !ended_well(*second));
    const FtpReply& closing = first_closes ? *first : *second;
    const FtpReply& passive = first_closes ? *second : *first;
    if (passive.code == passive_code)
        (void)keep_passive(passive_from(passive));
    else
        // Refused here is not refused for good: the next data connection asks as it always does,
        // and this connection asks no more ahead.
        ask_ahead_refused_ = true;
    if (!ended_well(closing)) return ftp_fail(reply_error(closing.code, closing.text));
    return {};
}

void FtpClient::abandon_data(std::unique_ptr<FtpDataStream> stream) {
    // Bounded briefly: a server still sending a download need not answer the close_notify.
    stream->socket_->shutdown_tls(std::min(deadline(), FtpClock::now() + std::chrono::seconds(1)));
    stream->socket_->close();
}

FtpError FtpClient::settle_failed_transfer(FtpError data_error) {
    auto reply = read_final_reply({});
    if (reply && reply->code >= 400) return reply_error(reply->code, reply->text);
    if (!reply && is_lost_connection(reply.error())) return reply.error();
    return data_error;
}

FtpStatus FtpClient::retrieve_lines(std::string_view command_line, const LineSink& sink) {
    auto stream = open_data(command_line);
    if (!stream) return ftp_fail(stream.error());
    std::string pending;    // the start of a line whose end has not arrived yet
    bool overlong = false;  // the line being read is past the length limit and is left out
    std::size_t lines = 0;
    std::size_t bytes = 0;
    std::vector<char> chunk(64 * 1024);
    auto emit = [&](std::string_view line) {
        if (line.size() > kMaxLineBytes) return;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lines;
        if (names_in_latin1(line)) return sink(latin1_to_utf8(line));
        sink(line);
    };
    for (;;) {
        auto n = (*stream)->read_some(chunk);
        if (!n) {
            stream->reset();
            return ftp_fail(settle_failed_transfer(n.error()));
        }
        if (*n == 0) break;
        bytes += *n;
        for (std::string_view data(chunk.data(), *n);;) {
            const std::size_t end = data.find('\n');
            const std::string_view piece = data.substr(0, end);
            if (end == std::string_view::npos) {
                if (!overlong) pending.append(piece);
                if (pending.size() > kMaxLineBytes) {
                    overlong = true;
                    pending.clear();
                }
                break;
            }
            if (!overlong && pending.empty()) {
                emit(piece);
            } else if (!overlong) {
                pending.append(piece);
                emit(pending);
            }
            pending.clear();
            overlong = false;
            data.remove_prefix(end + 1);
        }
        // A longer line is no entry and is left out; past the walks' totals the listing is refused.
        if (listing_too_large(lines, bytes)) {
            abandon_data(std::move(*stream));
            (void)read_final_reply({});  // the server's word on the cut, so the next command gets its own reply
            return ftp_fail(listing_too_large_error());
        }
    }
    if (!pending.empty() && !overlong) emit(pending);
    return finish_data(std::move(*stream));
}

FtpStatus FtpClient::list(std::optional<std::string_view> path, const LineSink& sink) {
    return retrieve_lines(path ? with_argument("LIST", *path) : std::string("LIST"), sink);
}

FtpStatus FtpClient::mlsd(std::optional<std::string_view> path, const LineSink& sink) {
    return retrieve_lines(path ? with_argument("MLSD", *path) : std::string("MLSD"), sink);
}

FtpResult<std::vector<std::string>> FtpClient::list(std::optional<std::string_view> path) {
    std::vector<std::string> lines;
    auto done = list(path, [&lines](std::string_view line) { lines.emplace_back(line); });
    if (!done) return ftp_fail(done.error());
    return lines;
}

FtpResult<std::vector<std::string>> FtpClient::mlsd(std::optional<std::string_view> path) {
    std::vector<std::string> lines;
    auto done = mlsd(path, [&lines](std::string_view line) { lines.emplace_back(line); });
    if (!done) return ftp_fail(done.error());
    return lines;
}

// ---- reply texts --------------------------------------------------------------------------

std::vector<std::string> split_lines(std::string_view data) {
    std::vector<std::string> lines;
    while (!data.empty()) {
        std::size_t end = data.find('\n');
        std::string_view line = data.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::uint16_t> parse_pasv_port(std::string_view text) {
    // Six numbers h1,h2,h3,h4,p1,p2 somewhere in the text, with or without parentheses.
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (!is_digit(text[start]) || (start > 0 && is_digit(text[start - 1]))) continue;
        int numbers[6];
        std::size_t pos = start;
        int count = 0;
        for (; count < 6; ++count) {
            std::size_t end = pos;
            while (end < text.size() && is_digit(text[end])) ++end;
            auto value = parse_int(text.substr(pos, end - pos));
            if (!value || *value > 255) break;
            numbers[count] = *value;
            pos = end;
            if (count < 5) {
                if (pos >= text.size() || text[pos] != ',') break;
                ++pos;
            }
        }
        if (count == 6) {
            int port = numbers[4] * 256 + numbers[5];
            if (port == 0) return std::nullopt;
            return static_cast<std::uint16_t>(port);
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_epsv_port(std::string_view text) {
    // "(|||port|)", where "|" may be any delimiter the server chose.
    std::size_t open = text.find('(');
    if (open == std::string_view::npos || open + 5 > text.size()) return std::nullopt;
    char d = text[open + 1];
    if (text[open + 2] != d || text[open + 3] != d) return std::nullopt;
    std::size_t begin = open + 4;
    std::size_t end = text.find(d, begin);
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ')') return std::nullopt;
    auto port = parse_int(text.substr(begin, end - begin));
    if (!port || *port <= 0 || *port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

std::optional<std::string> parse_pwd_reply(std::string_view text) {
    std::size_t open = text.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    std::string folder;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != '"') {
            folder += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
            folder += '"';
            ++i;
        } else {
            return folder;
        }
    }
    return std::nullopt;
}

}  // namespace quillora
