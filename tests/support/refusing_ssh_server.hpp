#pragma once
// An SSH server of the kind some SFTP-only products are: it takes password logins and opens
// session channels, but refuses every request on them (terminal, shell, command, subsystem) and
// leaves the channel open after the refusal. Built on libssh's server side, with the peers' host
// key, on 127.0.0.1 at a port of its own; connections are served one at a time.
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillora::test {

class RefusingSshServer {
public:
    RefusingSshServer(const std::string& host_key_file, std::string password) : password_(std::move(password)) {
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
    // that asked for a reply was refused.
    std::vector<std::string> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            ssh_session session = ssh_new();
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
        }
    }

    void handle(ssh_session session) {
        if (ssh_handle_key_exchange(session) != SSH_OK) return;
        ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
        std::vector<ssh_channel> channels;
        while (ssh_message message = ssh_message_get(session)) {
            const int type = ssh_message_type(message);
            const int subtype = ssh_message_subtype(message);
            if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD &&
                password_ == ssh_message_auth_password(message)) {
                ssh_message_auth_reply_success(message, 0);
            } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
                if (ssh_channel channel = ssh_message_channel_request_open_reply_accept(message))
                    channels.push_back(channel);
            } else {
                if (type == SSH_REQUEST_CHANNEL) record(subtype);
                ssh_message_reply_default(message);
            }
            ssh_message_free(message);
        }
    }

    void record(int subtype) {
        const char* name = subtype == SSH_CHANNEL_REQUEST_PTY      ? "pty-req"
                           : subtype == SSH_CHANNEL_REQUEST_SHELL  ? "shell"
                           : subtype == SSH_CHANNEL_REQUEST_EXEC   ? "exec"
                           : subtype == SSH_CHANNEL_REQUEST_ENV    ? "env"
                           : subtype == SSH_CHANNEL_REQUEST_WINDOW_CHANGE ? "window-change"
                           : subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM     ? "subsystem"
                                                                          : "other";
        std::lock_guard guard(mutex_);
        requests_.push_back(name);
    }

    std::string password_;
    ssh_bind bind_ = nullptr;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    int serving_fd_ = -1;
};

}  // namespace quillora::test
