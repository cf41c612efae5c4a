// Public-key authentication on a connection's loop: what the server said about signature
// algorithms, one offer of a key with a chosen signature, and the key-file branch of the connect.
#pragma once
#include <libssh/libssh.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sinks.hpp"
#include "ssh/keys.hpp"
#include "ssh/loop.hpp"

namespace quillora::ssh {

// libssh keeps the server's "server-sig-algs" list to itself and reports it only in its packet
// log, so the loop thread listens to that log from before the key exchange until the list is
// asked for. Loop thread only; the log settings it changes are the thread's own.
void begin_server_sig_algs_capture();
void end_server_sig_algs_capture();
// The same log holds a server's parting message ("Received SSH_MSG_DISCONNECT: ..."), which
// libssh's own error text loses when the close is read with it.
std::optional<std::string> handshake_disconnect();

struct ServerSignatures {
    std::optional<std::string> list;  // as the server sent it; nothing when it sent none

    bool offers(std::string_view algorithm) const;
    std::optional<SignatureHash> rsa_preference() const;
};

// Loop thread, before the first authentication request: makes sure the server's extension
// message has been read, then ends the capture.
ServerSignatures server_signatures(ssh_session session);

// The name libssh signs with: for RSA the hash's algorithm, for a certificate its certificate
// form; otherwise the key's own type name.
std::string signature_algorithm(std::string_view key_type, SignatureHash hash);

struct AttemptResult {
    enum class Kind { Accepted, Refused, Failed };
    Kind kind = Kind::Refused;
    std::string error;      // Failed: the library's text
    bool connected = true;  // the connection still stands afterwards
    bool judged = true;     // the server answered it; false: refused on this side, never sent
};

// Loop thread. One offer of a private key with one signature choice.
AttemptResult offer_private_key(ssh_session session, const std::string& username, ssh_key key, SignatureHash hash,
                                const ServerSignatures& server);

// Loop thread. One offer through the agent libssh was given (see agent.hpp): the agent lists one
// identity of the given type and signs with the chosen hash.
AttemptResult offer_agent_identity(ssh_session session, const std::string& username, std::string_view key_type,
                                   SignatureHash hash, const ServerSignatures& server);

// The key-file branch of the connect: resolve, load, offer with each signature choice in turn.
awaitable<Status> authenticate_key_file(SshLoop& loop, const std::string& username, const std::string& path,
                                        const std::optional<std::string>& passphrase,
                                        const ConnectLogSink& connect_log);

}  // namespace quillora::ssh
