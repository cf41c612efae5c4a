/*
 * Logs an SSH session in with keys held by an agent on a Unix socket. agent_authenticate opens the
 * agent and lists its keys as blocking jobs, then starts an AgentProxy and hands one end of its
 * socket pair to libssh. For each attempt the key and hash are selected in the proxy first, and
 * only then does the session loop make the offer; the proxy's thread answers libssh meanwhile and
 * forwards signing to the real agent. The proxy's mutex guards the selection and the failure notes
 * read after the attempt. The agent connection has no lock in its request path, so listing must
 * finish before the proxy uses it.
 */
#include "ssh/agent.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.hpp"
#include "ssh/library_error.hpp"
#include "ssh/wire.hpp"

namespace quillora::ssh {

namespace {

// Agent protocol message numbers and signature flags.
constexpr std::uint8_t kAgentFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint32_t kFlagRsaSha256 = 2;
constexpr std::uint32_t kFlagRsaSha512 = 4;

// OpenSSH's agent refuses larger messages too.
constexpr std::uint32_t kMaxAgentMessage = 256 * 1024;
constexpr std::uint32_t kMaxIdentities = 4096;
// An agent that asks its user to confirm each use may take a while; one that never answers
// must not hold the connect for ever.
constexpr int kAgentReplySeconds = 30;

constexpr std::string_view kCertificateSuffix = "-cert-v01@openssh.com";

using Bytes = std::vector<std::uint8_t>;

using wire::append_string;
using wire::append_u32;
using WireReader = wire::Reader;

std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL makes
// a closed peer an ordinary error instead of a SIGPIPE that could end the process.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// False with errno set on failure, errno 0 when the peer closed the connection.
bool read_all(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // recv leaves errno alone at end of stream, so without this an old value would be reported
        // as the reason.
        if (n == 0) errno = 0;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads a four-byte length and then that many bytes. The length is checked before the buffer is
// allocated: 262144 passes, 262145 does not. Zero is refused too, so a returned message has at
// least its type byte and callers may read it without a check.
Result<Bytes> read_frame(int fd) {
    std::uint8_t header[4];
    // Reads errno, so it must run straight after the read_all that failed.
    auto failure = [] {
        if (errno == 0) return std::string("the agent closed the connection");
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string("the agent did not answer in time");
        return std::string(std::strerror(errno));
    };
    if (!read_all(fd, header, sizeof header)) return fail(failure());
    const std::uint32_t length = wire::get_u32(header);
    if (length == 0 || length > kMaxAgentMessage) return fail("the agent sent a message of a bad size");
    Bytes body(length);
    if (!read_all(fd, body.data(), body.size())) return fail(failure());
    return body;
}

// Length and message go into one buffer: the one-byte request to list keys is sent as five bytes.
bool write_frame(int fd, std::span<const std::uint8_t> message) {
    Bytes frame;
    frame.reserve(message.size() + 4);
    append_u32(frame, static_cast<std::uint32_t>(message.size()));
    frame.insert(frame.end(), message.begin(), message.end());
    return write_all(fd, frame.data(), frame.size());
}

// None sets neither RSA flag, which leaves the signature to the agent's default for the key.
std::uint32_t flags_for(SignatureHash hash) {
    switch (hash) {
        case SignatureHash::Sha512: return kFlagRsaSha512;
        case SignatureHash::Sha256: return kFlagRsaSha256;
        case SignatureHash::None: break;
    }
    return 0;
}

// libssh offers every identity an agent lists and picks the RSA signature flags by itself. So it
// talks to this stand-in instead, over a socket pair: the stand-in lists only the identity being
// tried and asks the real agent for the signature the attempt chose.
class AgentProxy {
public:
    static Result<std::shared_ptr<AgentProxy>> start(std::shared_ptr<AgentClient> agent) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(std::strerror(errno));
        // The constructor is private, so make_shared cannot be used here.
        std::shared_ptr<AgentProxy> proxy(new AgentProxy(std::move(agent), fds[0], fds[1]));
        // The thread starts once the object is complete. It holds a plain pointer because a shared
        // one would let the thread keep its own proxy alive, and the destructor that stops it
        // would never run.
        proxy->thread_ = std::thread([raw = proxy.get()] { raw->serve(); });
        return proxy;
    }

    // The shutdown wakes the thread if it is waiting in recv. The descriptor is closed only after
    // the join, so the thread can never read from a number that has been reused. If a signature is
    // under way, the join waits for the agent's answer or its time limit.
    ~AgentProxy() {
        ::shutdown(ours_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(ours_);
        // After a successful hand_to this end belongs to the session, and closing it here would
        // close it twice.
        if (!handed_over_.load()) ::close(theirs_);
    }
    AgentProxy(const AgentProxy&) = delete;
    AgentProxy& operator=(const AgentProxy&) = delete;

    // Loop thread: the session takes the other end and closes it when it goes.
    Status hand_to(ssh_session session) {
        if (ssh_set_agent_socket(session, theirs_) != SSH_OK) return fail(ssh_error_text(session));
        // Set only on success, so that after a failure the destructor still closes this end.
        handed_over_.store(true);
        return {};
    }

    // Must come before the attempt it is meant for. It clears the last attempt's failure but not
    // agent_lost_, as a lost connection stays lost. It waits while handle is busy with a request.
    void select(const AgentIdentity& identity, SignatureHash hash) {
        std::lock_guard guard(mutex_);
        identity_ = identity;
        flags_ = flags_for(hash);
        sign_failure_.reset();
    }

    // Why the agent made no signature for the attempt, if it did not: libssh reports only a
    // failure of its own ("Out of memory").
    std::optional<std::string> sign_failure() {
        std::lock_guard guard(mutex_);
        return sign_failure_;
    }

    // The connection to the agent failed (it closed, or stopped answering): no later offer can be
    // signed, and one would only replace why the first was not.
    bool agent_lost() {
        std::lock_guard guard(mutex_);
        return agent_lost_;
    }

private:
    AgentProxy(std::shared_ptr<AgentClient> agent, int ours, int theirs)
        : agent_(std::move(agent)), ours_(ours), theirs_(theirs) {}

    // Runs on the proxy's thread until a read or write fails, which is also how the destructor's
    // shutdown or the session closing its end stops it. No time limit is set on this socket pair,
    // so a long pause between attempts does not end the loop.
    void serve() {
        for (;;) {
            auto message = read_frame(ours_);
            if (!message) return;
            Bytes answer = handle(*message);
            if (!write_frame(ours_, answer)) return;
        }
    }

    Bytes handle(const Bytes& message) {
        // Held through the agent's answer as well, so the selection cannot change under a request,
        // and select, sign_failure and agent_lost wait until it is done.
        std::lock_guard guard(mutex_);
        const Bytes refusal{kAgentFailure};
        if (!identity_) return refusal;
        if (message[0] == kRequestIdentities) {
            Bytes answer{kIdentitiesAnswer};
            // The list has a single entry, whatever number of keys the real agent holds.
            append_u32(answer, 1);
            append_string(answer, identity_->blob);
            append_string(answer, wire::as_bytes(identity_->comment));
            return answer;
        }
        if (message[0] != kSignRequest) return refusal;
        WireReader reader{std::span<const std::uint8_t>(message).subspan(1)};
        std::span<const std::uint8_t> blob, data;
        std::uint32_t flags = 0;
        // The request must hold exactly these three fields; bytes left over are refused like
        // missing ones.
        if (!reader.string(blob) || !reader.string(data) || !reader.u32(flags) || !reader.at_end()) return refusal;
        // Both lengths take part in the comparison, so a blob that is only the beginning of the
        // selected one does not match.
        if (!std::equal(blob.begin(), blob.end(), identity_->blob.begin(), identity_->blob.end())) return refusal;
        Bytes request{kSignRequest};
        append_string(request, blob);
        append_string(request, data);
        // The two RSA bits chosen by libssh are replaced and the others kept. If libssh sends 4
        // and the attempt chose SHA-256, 4 & ~6 is 0 and the agent gets 2.
        append_u32(request, (flags & ~(kFlagRsaSha256 | kFlagRsaSha512)) | flags_);
        auto answer = agent_->request(request);
        // No answer at all means the connection failed, which ends all further offers. A refusal
        // concerns this signature only, so later keys are still tried.
        if (!answer) {
            sign_failure_ = answer.error();
            agent_lost_ = true;
        } else if (answer->empty() || answer->front() == kAgentFailure)
            sign_failure_ = "the agent refused to make the signature";
        // libssh gets a reply even when the agent gave none; otherwise it would be left waiting on
        // the socket pair.
        return answer ? *answer : refusal;
    }

    std::shared_ptr<AgentClient> agent_;
    int ours_;
    int theirs_;
    // Written on the loop thread and read by the destructor, which may run on another one.
    std::atomic<bool> handed_over_{false};
    std::thread thread_;
    // Guards the four fields below.
    std::mutex mutex_;
    std::optional<AgentIdentity> identity_;
    std::uint32_t flags_ = 0;
    std::optional<std::string> sign_failure_;
    bool agent_lost_ = false;
};

// What one attempt needs, held by value: the job that runs on the loop keeps its own copy, and
// with it a share in the proxy.
struct Offer {
    std::shared_ptr<AgentProxy> proxy;
    std::string username;
    AgentIdentity identity;
    SignatureHash hash;
    ServerSignatures server;
};

awaitable<AttemptResult> offer_identity(SshLoop& loop, Offer offer) {
    offer.proxy->select(offer.identity, offer.hash);
    std::function<Result<AttemptResult>(SshLoop&)> job = [offer](SshLoop& l) -> Result<AttemptResult> {
        return offer_agent_identity(l.session(), offer.username, offer.identity.key_type, offer.hash, offer.server);
    };
    auto attempt = co_await loop.call<AttemptResult>(std::move(job));
    // The loop could not deliver a result, so its error is passed on as a failed attempt.
    if (!attempt) co_return AttemptResult{AttemptResult::Kind::Failed, attempt.error(), false};
    // The proxy notes the failure before it replies to libssh, so the note is already there when
    // the attempt ends. Accepted and refused attempts keep their result as it is.
    if (attempt->kind == AttemptResult::Kind::Failed)
        if (auto why = offer.proxy->sign_failure())
            attempt->error = fmt::format("Failed to sign with the SSH agent: {}", *why);
    co_return *attempt;
}

}  // namespace

bool AgentIdentity::is_certificate() const { return key_type.ends_with(kCertificateSuffix); }

std::string AgentIdentity::key_algorithm() const {
    if (!is_certificate()) return key_type;
    std::string plain = key_type.substr(0, key_type.size() - kCertificateSuffix.size());
    // Security-key types carry the vendor suffix: sk-ssh-ed25519-cert-v01@openssh.com has the key
    // type sk-ssh-ed25519@openssh.com.
    if (plain.starts_with("sk-")) plain += "@openssh.com";
    return plain;
}

Result<std::unique_ptr<AgentClient>> AgentClient::connect(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte must stay free for the closing zero, which the zeroed address already holds. With
    // the 108 bytes Linux has here, a path of 107 fits and one of 108 is refused.
    if (socket_path.size() >= sizeof address.sun_path) return fail(std::strerror(ENAMETOOLONG));
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Taken before the close, which may change errno.
        std::string error = std::strerror(errno);
        ::close(fd);
        return fail(error);
    }
    // When the limit runs out, send and recv fail with EAGAIN, which request and read_frame report
    // as no answer in time.
    timeval limit{kAgentReplySeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return std::unique_ptr<AgentClient>(new AgentClient(fd));
}

AgentClient::~AgentClient() { ::close(fd_); }

// Sends one message and takes the next frame as its answer. Nothing in a frame ties it to a
// request, so calls must not overlap. After a timeout a late answer could be taken for the next
// one, which is why the proxy treats any error from here as a lost agent.
Result<std::vector<std::uint8_t>> AgentClient::request(std::span<const std::uint8_t> message) {
    if (!write_frame(fd_, message)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("the agent did not answer in time");
        return fail(std::strerror(errno));
    }
    return read_frame(fd_);
}

Result<std::vector<AgentIdentity>> AgentClient::list_identities() {
    const Bytes ask{kRequestIdentities};
    auto answer = request(ask);
    if (!answer) return fail(answer.error());
    WireReader reader(*answer);
    std::uint8_t type = 0;
    std::uint32_t count = 0;
    // The result needs no check, because read_frame returns no empty message.
    reader.u8(type);
    if (type == kAgentFailure) return fail("the agent refused to list its keys");
    if (type != kIdentitiesAnswer) return fail(fmt::format("unexpected answer from the agent (message {})", type));
    if (!reader.u32(count) || count > kMaxIdentities) return fail("malformed answer from the agent");
    std::vector<AgentIdentity> identities;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::span<const std::uint8_t> blob, comment, type_name;
        if (!reader.string(blob) || !reader.string(comment)) return fail("malformed answer from the agent");
        // The key type is the first string inside the blob. The blob itself is kept byte for byte,
        // since it is later compared and sent back for signing; only the two texts are cleaned up.
        // One malformed entry rejects the whole list.
        WireReader key(blob);
        if (!key.string(type_name)) return fail("malformed answer from the agent");
        identities.push_back(
            {Bytes(blob.begin(), blob.end()), sanitize_utf8(as_text(comment)), sanitize_utf8(as_text(type_name))});
    }
    return identities;
}

// Windows looks further, at the OpenSSH service's named pipe and at Pageant; neither exists here,
// so the socket SSH_AUTH_SOCK names is the only source.
Result<OpenedAgent> open_agent() {
    const char* raw = std::getenv("SSH_AUTH_SOCK");
    std::string value = raw ? raw : "";
    // If cleaning would change the value, it is refused, as the changed path would name a
    // different socket.
    if (sanitize_utf8(value) != value) return fail("no SSH agent found (SSH_AUTH_SOCK is not valid UTF-8)");
    // A value of nothing but spaces is treated as not set.
    std::string path(trim_unicode_space(value));
    if (path.empty()) return fail("no SSH agent found (SSH_AUTH_SOCK is not set)");
    auto client = AgentClient::connect(path);
    if (!client) return fail(fmt::format("no SSH agent found (cannot connect to '{}': {})", path, client.error()));
    return OpenedAgent{std::move(*client), fmt::format("Connected to SSH agent via SSH_AUTH_SOCK ({}).", path)};
}

// For example "ssh-ed25519 (work laptop)", or just "ssh-ed25519" when the comment is blank.
std::string identity_label(std::string_view algorithm, std::string_view comment) {
    std::string_view trimmed = trim_unicode_space(comment);
    if (trimmed.empty()) return std::string(algorithm);
    return fmt::format("{} ({})", algorithm, trimmed);
}

awaitable<Status> agent_authenticate(SshLoop& loop, const std::string& username, const ConnectLogSink& connect_log) {
    constexpr const char* kQueryFailed = "Failed to query identities from SSH agent: {}";
    auto open = [] { return open_agent(); };
    auto opened = co_await run_blocking(std::move(open));
    // Two results are nested: the outer one tells whether the blocking job ran, the inner one what
    // the agent said.
    if (!opened) co_return fail(opened.error());
    if (!*opened) co_return fail(fmt::format(kQueryFailed, opened->error()));
    // Shared, because the listing job and the proxy each hold on to the client.
    std::shared_ptr<AgentClient> agent = std::move((*opened)->client);
    connect_log((*opened)->connect_line);

    auto list = [agent] { return agent->list_identities(); };
    auto listed = co_await run_blocking(std::move(list));
    if (!listed) co_return fail(listed.error());
    if (!*listed) co_return fail(fmt::format(kQueryFailed, listed->error()));
    const std::vector<AgentIdentity> identities = std::move(**listed);
    if (identities.empty()) {
        connect_log("SSH agent is running, but no identities are loaded.");
        co_return fail("SSH agent is running but holds no keys. Add a key with 'ssh-add' or unlock your SSH agent.");
    }
    connect_log(fmt::format("Found {} identit{} in SSH agent. Negotiating authentication...", identities.size(),
                            identities.size() == 1 ? "y" : "ies"));

    // Listing is over by now, so from here on only the proxy's thread talks to the agent.
    auto started = AgentProxy::start(agent);
    if (!started) co_return fail(started.error());
    std::shared_ptr<AgentProxy> proxy = *started;
    // Both steps use the session and therefore run on its loop.
    std::function<Result<ServerSignatures>(SshLoop&)> prepare = [proxy](SshLoop& l) -> Result<ServerSignatures> {
        ServerSignatures server = server_signatures(l.session());
        if (auto handed = proxy->hand_to(l.session()); !handed) return fail(handed.error());
        return server;
    };
    auto prepared = co_await loop.call<ServerSignatures>(std::move(prepare));
    if (!prepared) co_return fail(prepared.error());
    const ServerSignatures server = *prepared;
    // A server that prefers SHA-1 signatures gets them last, as from a server that says nothing.
    std::optional<SignatureHash> rsa_preference = server.rsa_preference();
    // With the preference cleared, an RSA certificate falls back to SHA-256 below.
    if (rsa_preference == SignatureHash::None) rsa_preference.reset();

    std::optional<std::string> last_error;
    bool connected = true;
    for (const AgentIdentity& identity : identities) {
        if (!connected || proxy->agent_lost()) break;
        // Taken from the key algorithm and not from key_type, so that RSA certificates count as
        // RSA too.
        const bool rsa = identity.key_algorithm() == "ssh-rsa";
        if (identity.is_certificate()) {
            // A certificate gets one attempt: RSA with the server's preferred hash, other types
            // with no hash choice.
            SignatureHash hash = rsa ? rsa_preference.value_or(SignatureHash::Sha256) : SignatureHash::None;
            std::string label = identity_label(identity.key_algorithm(), identity.comment);
            connect_log(fmt::format("Trying SSH agent certificate {}...", label));
            Offer offer{proxy, username, identity, hash, server};
            AttemptResult attempt = co_await offer_identity(loop, std::move(offer));
            connected = attempt.connected;
            if (attempt.kind == AttemptResult::Kind::Accepted) {
                connect_log(fmt::format("Authentication verified via SSH agent certificate ({}).", label));
                co_return Status{};
            }
            // A refused certificate leaves an earlier error in place.
            if (attempt.kind == AttemptResult::Kind::Failed) last_error = attempt.error;
            continue;
        }
        // Keys other than RSA have one way to sign and so one attempt; RSA keys get a list of
        // hashes to go through.
        std::vector<SignatureChoice> choices{{SignatureHash::None, identity.key_type}};
        if (rsa) choices = build_attempt_list(SSH_KEYTYPE_RSA, rsa_preference);
        for (const SignatureChoice& choice : choices) {
            // Checked again for each hash, since the attempt before may have lost the server or
            // the agent.
            if (!connected || proxy->agent_lost()) break;
            std::string label = identity_label(choice.label, identity.comment);
            connect_log(fmt::format("Trying SSH agent key {}...", label));
            Offer offer{proxy, username, identity, choice.hash, server};
            AttemptResult attempt = co_await offer_identity(loop, std::move(offer));
            connected = attempt.connected;
            if (attempt.kind == AttemptResult::Kind::Accepted) {
                connect_log(fmt::format("Authentication verified via SSH agent ({}).", label));
                co_return Status{};
            }
            // A refusal is about the key, whatever the signature; a failure may be the signature's.
            if (attempt.kind == AttemptResult::Kind::Refused) break;
            last_error = attempt.error;
        }
    }
    connect_log("Authentication failed: none of the SSH agent keys were accepted by server.");
    // A recorded failure says more than the general refusal. If the first key fails to sign and
    // the next two are refused, the first key's error is returned.
    if (last_error) co_return fail(*last_error);
    co_return fail("Authentication failed: none of the keys in your SSH agent were accepted by the server");
}

}  // namespace quillora::ssh
