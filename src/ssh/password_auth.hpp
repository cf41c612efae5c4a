// The password branch of the connect. Servers take a password by the "password" method or, as
// many PAM-backed ones do, only through "keyboard-interactive" prompts; a server that takes
// neither, or wants more than the password, gets a text that says so rather than "invalid".
#pragma once
#include <libssh/libssh.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillora::ssh {

inline constexpr const char* kInvalidPassword = "Authentication failed: invalid password";

// One round of keyboard-interactive prompts, as the server sent it.
struct PromptRound {
    struct Prompt {
        std::string text;
        bool echo = false;
    };
    std::string name;
    std::string instruction;
    std::vector<Prompt> prompts;
};

// What to do with a round: answer it (the password for its one hidden prompt, or nothing for a
// round without prompts), or give up with the text to fail with.
struct RoundDecision {
    bool answer_with_password = false;
    std::optional<std::string> refusal;
};

// `answered`: the prompt of an earlier round that took the password.
RoundDecision decide_prompt_round(const PromptRound& round, const std::optional<std::string>& answered);

// The server's methods (libssh's SSH_AUTH_METHOD_* bits) as their names, comma-separated.
std::string auth_method_names(int methods);

// Loop thread. Nothing when the login succeeded; otherwise the refusal text. Fails with the
// library's text on an error.
Result<std::optional<std::string>> password_login(ssh_session session, const std::string& password);

}  // namespace quillora::ssh
