/*
 * Offers public keys to an SSH server, one signature algorithm at a time, and sorts each answer
 * into accepted, refused or failed. A per-thread capture of libssh's log picks up the server's
 * algorithm list until server_signatures ends it; that list then guides the RSA attempts and the
 * reading of a denial. authenticate_key_file loads the key off the loop, asks for the list on the
 * loop, then sends one offer after another there and awaits each. The capture has to begin on the
 * thread that later asks for the list, before the server's extension message is read.
 */
#include "ssh/pubkey_auth.hpp"

#include <libssh/callbacks.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/folders.hpp"
#include "ssh/auth_step.hpp"
#include "ssh/library_error.hpp"

namespace quillora::ssh {

namespace {

constexpr std::string_view kCertificateSuffix = "-cert-v01@openssh.com";
constexpr std::string_view kSigAlgsMarker = "Extension: server-sig-algs=<";
constexpr std::string_view kDisconnectMarker = "Received SSH_MSG_DISCONNECT: ";

// The saved_ fields hold the thread's own log settings for the way back. The two texts outlive the
// capture: ending it only clears active, and the next begin empties them.
struct SigAlgsCapture {
    bool active = false;
    ssh_logging_callback saved_callback = nullptr;
    void* saved_userdata = nullptr;
    int saved_level = 0;
    std::optional<std::string> list;
    std::optional<std::string> disconnect;
};

// libssh's log settings are per thread, and a loop thread serves one connection.
thread_local SigAlgsCapture capture;

void capture_log(int priority, const char* function, const char* text, void* userdata) {
    std::string_view line(text ? text : "");
    if (auto at = line.find(kSigAlgsMarker); at != std::string_view::npos) {
        std::string_view value = line.substr(at + kSigAlgsMarker.size());
        // A whole line such as "...=<ssh-ed25519,rsa-sha2-256>" has its closing bracket, and the
        // list is what stands before it.
        if (auto end = value.rfind('>'); end != std::string_view::npos) {
            value = value.substr(0, end);
        } else {
            // The log line was cut short: the last name may be incomplete.
            auto comma = value.rfind(',');
            // "rsa-sha2-512,rsa-sha2-2" keeps "rsa-sha2-512". With no comma not even one name is
            // certain, so the list becomes empty, though still present.
            value = value.substr(0, comma == std::string_view::npos ? 0 : comma);
        }
        capture.list = std::string(value);
    }
    // The kept text starts at the marker itself, dropping whatever the log line has before it.
    if (auto at = line.find(kDisconnectMarker); at != std::string_view::npos)
        capture.disconnect = std::string(line.substr(at));
    // What the thread logged before still reaches its own sink, at its own level.
    if (priority <= capture.saved_level && capture.saved_callback)
        capture.saved_callback(priority, function, text, userdata ? userdata : capture.saved_userdata);
}

bool is_certificate(std::string_view key_type) { return key_type.ends_with(kCertificateSuffix); }

// The certificate form counts too, since its signature name also depends on the hash.
bool is_rsa(std::string_view key_type) { return key_type == "ssh-rsa" || key_type == "ssh-rsa-cert-v01@openssh.com"; }

// libssh signs RSA with SHA-2 only when the server named that algorithm; otherwise it refuses
// the offer itself, naming the SHA-1 algorithm it would have used. That is our choice failing,
// not the server refusing the key.
AttemptResult classify(ssh_session session, const Result<int>& answer, std::string_view key_type, SignatureHash hash,
                       const ServerSignatures& server) {
    // Starts as Refused and judged, which is what a plain denial or a partial success returns
    // unchanged.
    AttemptResult result;
    result.connected = ssh_is_connected(session) != 0;
    if (!answer) {
        result.kind = AttemptResult::Kind::Failed;
        result.error = answer.error();
        return result;
    }
    switch (*answer) {
        case SSH_AUTH_SUCCESS: result.kind = AttemptResult::Kind::Accepted; break;
        case SSH_AUTH_DENIED:
            // SSH_AUTH_DENIED covers both libssh's own refusal and the server's, so the missing
            // algorithm must be matched by an error text that names the option. Otherwise the
            // denial counts as the server's verdict on the key.
            if (is_rsa(key_type) && hash != SignatureHash::None && !server.offers(rsa_signature_name(hash)) &&
                std::string_view(ssh_get_error(session)).find("PUBLICKEY_ACCEPTED_TYPES") != std::string_view::npos) {
                result.kind = AttemptResult::Kind::Failed;
                result.error = fmt::format("the server does not accept {} signatures", rsa_signature_name(hash));
                result.judged = false;
            }
            break;
        default:  // partial success still leaves the login incomplete
            break;
    }
    return result;
}

// Narrows the session to a single algorithm, so the next offer cannot be signed with another. The
// setting stays on the session, which is why every offer sets it anew.
Result<void> accept_only(ssh_session session, const std::string& algorithm) {
    if (ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, algorithm.c_str()) != SSH_OK)
        return fail(ssh_error_text(session));
    return {};
}

struct LoadedKey {
    std::string path;
    SshKey key;
};

}  // namespace

void begin_server_sig_algs_capture() {
    // A second begin would save capture_log as the callback to restore, and it would then forward
    // lines to itself without end.
    if (capture.active) return;
    capture = SigAlgsCapture{};
    capture.saved_callback = ssh_get_log_callback();
    capture.saved_userdata = ssh_get_log_userdata();
    capture.saved_level = ssh_get_log_level();
    ssh_set_log_callback(capture_log);
    // Raises the level just enough for packet lines and never lowers a more talkative one;
    // capture_log filters by the saved level when it forwards.
    ssh_set_log_level(std::max(capture.saved_level, static_cast<int>(SSH_LOG_PACKET)));
    capture.active = true;
}

std::optional<std::string> handshake_disconnect() { return capture.disconnect; }

// Does nothing without a running capture, so default values are never restored over the thread's
// real settings.
void end_server_sig_algs_capture() {
    if (!capture.active) return;
    ssh_set_log_level(capture.saved_level);
    ssh_set_log_callback(capture.saved_callback);
    ssh_set_log_userdata(capture.saved_userdata);
    capture.active = false;
}

bool ServerSignatures::offers(std::string_view algorithm) const {
    if (!list) return false;
    std::string_view names(*list);
    // Compares whole names, so "rsa-sha2-25" does not match "rsa-sha2-256". In
    // "ssh-ed25519,rsa-sha2-256" the first comma is at 11 and pos moves to 12; the second search
    // finds none, min gives the length 24, and pos 25 ends the loop.
    for (std::size_t pos = 0; pos <= names.size();) {
        std::size_t comma = std::min(names.find(',', pos), names.size());
        if (names.substr(pos, comma - pos) == algorithm) return true;
        pos = comma + 1;
    }
    return false;
}

std::optional<SignatureHash> ServerSignatures::rsa_preference() const {
    if (!list) return std::nullopt;
    return preferred_rsa_signature(*list);
}

ServerSignatures server_signatures(ssh_session session) {
    // Servers send their extension message before they accept the authentication service.
    if (capture.active) ssh_service_request(session, "ssh-userauth");
    // Must follow the request: the list is logged while libssh reads the server's packets. A later
    // call on this thread sends no request and returns the list already caught.
    end_server_sig_algs_capture();
    log_debug("app_lib::ssh::session", "Server signature algorithms: {}", capture.list.value_or("(none sent)"));
    return ServerSignatures{capture.list};
}

std::string signature_algorithm(std::string_view key_type, SignatureHash hash) {
    if (!is_rsa(key_type)) return std::string(key_type);
    std::string name(rsa_signature_name(hash));
    if (is_certificate(key_type)) name += kCertificateSuffix;
    return name;
}

AttemptResult offer_private_key(ssh_session session, const std::string& username, ssh_key key, SignatureHash hash,
                                const ServerSignatures& server) {
    const char* type_name = ssh_key_type_to_char(ssh_key_type(key));
    std::string key_type = type_name ? type_name : "";
    // Nothing has been sent if this fails, hence judged is false.
    if (auto allowed = accept_only(session, signature_algorithm(key_type, hash)); !allowed)
        return {AttemptResult::Kind::Failed, allowed.error(), ssh_is_connected(session) != 0, false};
    auto answer = run_auth_request(session, [&] { return ssh_userauth_publickey(session, username.c_str(), key); });
    return classify(session, answer, key_type, hash, server);
}

// No key handle is at hand here, so key_type comes from the caller and must match the agent's
// identity: it decides both the allowed algorithm and how a denial is read.
AttemptResult offer_agent_identity(ssh_session session, const std::string& username, std::string_view key_type,
                                   SignatureHash hash, const ServerSignatures& server) {
    if (auto allowed = accept_only(session, signature_algorithm(key_type, hash)); !allowed)
        return {AttemptResult::Kind::Failed, allowed.error(), ssh_is_connected(session) != 0, false};
    auto answer = run_auth_request(session, [&] { return ssh_userauth_agent(session, username.c_str()); });
    return classify(session, answer, key_type, hash, server);
}

awaitable<Status> authenticate_key_file(SshLoop& loop, const std::string& username, const std::string& path,
                                        const std::optional<std::string>& passphrase,
                                        const ConnectLogSink& connect_log) {
    // Decrypting a key (bcrypt, Argon2) takes a while: off the worker threads.
    auto load = [path, passphrase = passphrase, connect_log]() mutable -> Result<LoadedKey> {
        auto resolved = resolve_private_key_path(path, platform::home_dir(), connect_log);
        // Both branches fill this instead of returning, so each reaches the wipe below.
        Result<LoadedKey> outcome = fail("");
        if (!resolved) {
            outcome = fail(resolved.error());
        } else {
            std::optional<std::string_view> secret;
            if (passphrase) secret = *passphrase;
            auto key = map_key_load_result(load_secret_key_file(*resolved, secret), *resolved);
            if (key)
                outcome = LoadedKey{*resolved, *key};
            else
                outcome = fail(key.error());
        }
        // Runs after the load, because secret is a view into this string. Only the task's copy is
        // wiped; the caller's stays as it was.
        if (passphrase) OPENSSL_cleanse(passphrase->data(), passphrase->size());
        return outcome;
    };
    auto loaded = co_await run_blocking(std::move(load));
    // The outer result tells whether the task itself ran through, the inner one whether the key
    // loaded.
    if (!loaded) co_return fail(loaded.error());
    if (!*loaded) co_return fail(loaded->error());
    SshKey key = (*loaded)->key;

    std::function<Result<ServerSignatures>(SshLoop&)> ask = [](SshLoop& l) -> Result<ServerSignatures> {
        return server_signatures(l.session());
    };
    auto asked = co_await loop.call<ServerSignatures>(std::move(ask));
    // Failing to ask is treated like a server that sent no list.
    ServerSignatures server = asked ? *asked : ServerSignatures{};
    const auto key_type = ssh_key_type(key.get());
    auto attempts = build_attempt_list(key_type, key_type == SSH_KEYTYPE_RSA ? server.rsa_preference() : std::nullopt);

    // The answer is the last attempt the server judged: a signature it was never offered (it
    // lists no such algorithm) says nothing about the key once the server has refused it.
    std::optional<std::string> last_error;
    bool judged = false;
    for (const SignatureChoice& choice : attempts) {
        connect_log(fmt::format("Attempting public key authentication ({})...", choice.label));
        // The key, name and list are captured by value, so the offer running on the loop depends
        // on no local of this coroutine.
        std::function<Result<AttemptResult>(SshLoop&)> offer = [key, username, hash = choice.hash,
                                                                server](SshLoop& l) -> Result<AttemptResult> {
            return offer_private_key(l.session(), username, key.get(), hash, server);
        };
        auto attempt = co_await loop.call<AttemptResult>(std::move(offer));
        if (!attempt) {  // the loop has ended, and the connection with it
            last_error = attempt.error();
            break;
        }
        if (attempt->kind == AttemptResult::Kind::Accepted) {
            connect_log(fmt::format("Authentication verified ({}).", choice.label));
            co_return Status{};
        }
        if (attempt->kind == AttemptResult::Kind::Refused) {
            judged = true;
            // A refusal outweighs earlier local failures, so the general rejection text is
            // returned unless a later judged failure replaces it.
            last_error.reset();
        }
        // If the server refuses the first signature and the second fails unsent, the second's
        // error is dropped. If no offer was ever refused, the latest failure is kept.
        if (attempt->kind == AttemptResult::Kind::Failed && (attempt->judged || !judged)) last_error = attempt->error;
        if (!attempt->connected) break;
    }
    connect_log("Authentication failed: private key rejected by server");
    co_return fail(last_error ? *last_error : std::string("Authentication failed: private key rejected"));
}

}  // namespace quillora::ssh
