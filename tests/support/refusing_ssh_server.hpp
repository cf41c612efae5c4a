#pragma once
// An SSH server of the kind some SFTP-only products are: it takes password logins and opens
// session channels, but refuses every request on them (terminal, shell, command, subsystem) and
// leaves the channel open after the refusal. Data sent on such a channel, which nothing reads,
// ends the whole connection, as those products do. Given rounds of prompts, it takes logins only
// by keyboard-interactive instead, as PAM-backed servers do. Built on libssh's server side, with the
// peers' host key, on 127.0.0.1 at a port of its own; connections are served one at a time.
#include <algorithm>
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <libssh/callbacks.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillora::test {

class RefusingSshServer {
public:
    // How the terminal request is met: refused, or answered by closing its channel without a
    // reply (as a few servers do).
    enum class TerminalAnswer { Refuse, CloseUnanswered };

    // One keyboard-interactive round: what the server shows and the answers it takes.
    struct PromptRound {
        std::string name, instruction;
        std::vector<std::pair<std::string, bool>> prompts;  // text, echoed
        std::vector<std::string> answers;
    };

    RefusingSshServer(const std::string& host_key_file, std::string password,
                      TerminalAnswer terminal = TerminalAnswer::Refuse, std::vector<PromptRound> rounds = {})
        : password_(std::move(password)), terminal_(terminal), rounds_(std::move(rounds)) {
        bind_ = ssh_bind_new();
        int any_port = 0;
        if (!bind_ || ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1") != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &any_port) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, host_key_file.c_str()) != SSH_OK ||
            ssh_bind_listen(bind_) != SSH_OK)
            throw std::runtime_error(std::string("the refusing server could not listen: ") +
                                     (bind_ ? ssh_get_error(bind_) : "no bind"));
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(ssh_bind_get_fd(bind_), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RefusingSshServer() {
        stopping_ = true;
        // Wakes the blocked accept, and ends the connection being served.
        ::shutdown(ssh_bind_get_fd(bind_), SHUT_RDWR);
        {
            std::lock_guard guard(mutex_);
            if (serving_fd_ >= 0) ::shutdown(serving_fd_, SHUT_RDWR);
        }
        thread_.join();
        ssh_bind_free(bind_);
    }
    RefusingSshServer(const RefusingSshServer&) = delete;
    RefusingSshServer& operator=(const RefusingSshServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The channel requests received so far, by type ("pty-req", "shell", "exec", ...); each one
    // that asked for a reply was refused. "data" stands for channel data, which dropped the connection.
    std::vector<std::string> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            ssh_session session = ssh_new();
            // libssh's message read gives up after the session's timeout (10 s by default) and this
            // loop then hangs up: on a busy machine a test's next request can come later than that.
            long patience = 600;
            ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &patience);
            if (ssh_bind_accept(bind_, session) == SSH_OK && !stopping_) {
                {
                    std::lock_guard guard(mutex_);
                    serving_fd_ = ssh_get_fd(session);
                }
                if (!stopping_) handle(session);
                std::lock_guard guard(mutex_);
                serving_fd_ = -1;
            }
            ssh_disconnect(session);
            ssh_free(session);
            commanded_.clear();
            channel_callbacks_.clear();  // only once the channels are gone
        }
    }

    void handle(ssh_session session) {
        if (ssh_handle_key_exchange(session) != SSH_OK) return;
        ssh_set_auth_methods(session, rounds_.empty() ? SSH_AUTH_METHOD_PASSWORD : SSH_AUTH_METHOD_INTERACTIVE);
        stray_data_ = false;
        std::size_t round = 0;
        while (!stray_data_) {
            ssh_message message = ssh_message_get(session);
            if (!message) break;
            const int type = ssh_message_type(message);
            const int subtype = ssh_message_subtype(message);
            if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD && rounds_.empty() &&
                password_of(message) == password_) {
                ssh_message_auth_reply_success(message, 0);
            } else if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_INTERACTIVE && !rounds_.empty()) {
                if (!ssh_message_auth_kbdint_is_response(message))
                    round = 0;
                else if (answers_match(session, rounds_[round]))
                    ++round;
                else
                    round = rounds_.size() + 1;
                if (round == rounds_.size())
                    ssh_message_auth_reply_success(message, 0);
                else if (round > rounds_.size())
                    ssh_message_reply_default(message);
                else
                    ask(message, rounds_[round]);
            } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
                if (ssh_channel channel = ssh_message_channel_request_open_reply_accept(message)) {
                    auto& watch = *channel_callbacks_.emplace_back(std::make_unique<ssh_channel_callbacks_struct>());
                    watch.userdata = this;
                    watch.channel_data_function = [](ssh_session, ssh_channel channel, void*, std::uint32_t length, int,
                                                     void* server) -> int {
                        static_cast<RefusingSshServer*>(server)->saw_data(channel);
                        return static_cast<int>(length);
                    };
                    ssh_callbacks_init(&watch);
                    ssh_set_channel_callbacks(channel, &watch);
                }
            } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_PTY &&
                       terminal_ == TerminalAnswer::CloseUnanswered) {
                record(subtype);
                ssh_channel_close(ssh_message_channel_request_channel(message));
            } else {
                if (type == SSH_REQUEST_CHANNEL) record(subtype);
                if (type == SSH_REQUEST_CHANNEL && subtype != SSH_CHANNEL_REQUEST_SUBSYSTEM)
                    commanded_.push_back(ssh_message_channel_request_channel(message));
                ssh_message_reply_default(message);
            }
            ssh_message_free(message);
        }
        if (stray_data_) record("data");
    }

    // libssh 0.10 hands a password over only through this deprecated getter or to a server
    // callback; but a session with server callbacks answers by default every message they leave,
    // and the keyboard-interactive rounds and the refusals here are such messages.
    static std::string password_of(ssh_message message) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const char* password = ssh_message_auth_password(message);
#pragma GCC diagnostic pop
        return password ? password : "";
    }

    // Bytes on a terminal's or a command's channel: a client may send its first SFTP packet right
    // behind the subsystem request, before the refusal reaches it, and that is no stray data.
    void saw_data(ssh_channel channel) {
        if (std::find(commanded_.begin(), commanded_.end(), channel) != commanded_.end()) stray_data_ = true;
    }

    static bool answers_match(ssh_session session, const PromptRound& round) {
        if (ssh_userauth_kbdint_getnanswers(session) != static_cast<int>(round.answers.size())) return false;
        for (std::size_t i = 0; i < round.answers.size(); ++i) {
            const char* answer = ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i));
            if (!answer || round.answers[i] != answer) return false;
        }
        return true;
    }

    static void ask(ssh_message message, const PromptRound& round) {
        std::vector<const char*> texts;
        std::vector<char> echoes;
        for (const auto& [text, echo] : round.prompts) {
            texts.push_back(text.c_str());
            echoes.push_back(echo ? 1 : 0);
        }
        ssh_message_auth_interactive_request(message, round.name.c_str(), round.instruction.c_str(),
                                             static_cast<unsigned>(texts.size()), texts.data(), echoes.data());
    }

    void record(const char* name) {
        std::lock_guard guard(mutex_);
        requests_.push_back(name);
    }

    void record(int subtype) {
        const char* name = subtype == SSH_CHANNEL_REQUEST_PTY             ? "pty-req"
                           : subtype == SSH_CHANNEL_REQUEST_SHELL         ? "shell"
                           : subtype == SSH_CHANNEL_REQUEST_EXEC          ? "exec"
                           : subtype == SSH_CHANNEL_REQUEST_ENV           ? "env"
                           : subtype == SSH_CHANNEL_REQUEST_WINDOW_CHANGE ? "window-change"
                           : subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM     ? "subsystem"
                                                                          : "other";
        record(name);
    }

    std::string password_;
    TerminalAnswer terminal_;
    std::vector<PromptRound> rounds_;
    ssh_bind bind_ = nullptr;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    // Of the connection being served.
    std::vector<std::unique_ptr<ssh_channel_callbacks_struct>> channel_callbacks_;
    std::vector<ssh_channel> commanded_;  // channels asked for a terminal, a shell or a command
    bool stray_data_ = false;
    int serving_fd_ = -1;
};

}  // namespace quillora::test
