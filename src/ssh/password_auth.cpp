/*
 * Logs in with a password and turns each outcome into either nothing, for success, or a text to
 * show the user. password_login tries the "password" method first and moves to
 * keyboard-interactive rounds only when the server's method list leaves "password" out but has the
 * other. In that loop each round of prompts is copied out of libssh and judged by
 * decide_prompt_round, which touches no session and so can be reasoned about alone. The password
 * is given to one prompt at most, and that prompt's text is carried between rounds to recognise a
 * repeat.
 */
#include "ssh/password_auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "core/text.hpp"
#include "ssh/auth_step.hpp"
#include "ssh/library_error.hpp"

namespace quillora::ssh {

namespace {

// No honest server needs this many rounds for one password.
constexpr int kMaxPromptRounds = 16;

// libssh may hand back null for a text, and building a std::string from null is undefined.
std::string text_or_empty(const char* text) { return text ? text : ""; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whole words only: a prompt may name the user or the host ("newton@renewals's password:").
bool mentions_password_change_in(std::string_view text) {
    static constexpr std::string_view kChangeWords[] = {"new", "change", "changing", "changed", "expired"};
    bool password = false, change = false;
    for (std::size_t at = 0; at < text.size();) {
        // In the prompt quoted above the words are "newton", "renewals", "s" and "password", so
        // only the password half is met and the answer is false. When no letter is left, both
        // iterators are the end, the word is empty and the loop stops.
        const auto starts = std::find_if(text.begin() + at, text.end(), [](char c) { return is_ascii_alpha(c); });
        const auto ends = std::find_if(starts, text.end(), [](char c) { return !is_ascii_alpha(c); });
        const std::string word = ascii_lower(std::string_view(starts, ends));
        password = password || word == "password" || word == "passwords";
        change = change || std::find(std::begin(kChangeWords), std::end(kChangeWords), word) != std::end(kChangeWords);
        at = static_cast<std::size_t>(ends - text.begin());
    }
    return password && change;
}

// Each text is judged alone: "new" in the title and "password" in a prompt do not add up to a
// change request.
bool mentions_password_change(const PromptRound& round) {
    if (mentions_password_change_in(round.name) || mentions_password_change_in(round.instruction)) return true;
    for (const auto& prompt : round.prompts)
        if (mentions_password_change_in(prompt.text)) return true;
    return false;
}

std::string more_than_password(const PromptRound& round) {
    std::string prompts;
    for (const auto& prompt : round.prompts) {
        if (!prompts.empty()) prompts += ", ";
        // The texts come from the server, so they are made printable before they go into the
        // message.
        prompts += "'" + std::string(trim_unicode_space(printable_text(prompt.text))) + "'";
    }
    return fmt::format("Authentication failed: the server asks for more than the password ({})", prompts);
}

// For SSH_AUTH_PARTIAL: libssh's method list then holds what is still required.
std::optional<std::string> partial_refusal(ssh_session session) {
    return fmt::format("Authentication failed: the server took the password but also requires {}",
                       auth_method_names(ssh_userauth_list(session, nullptr)));
}

Result<std::optional<std::string>> keyboard_interactive_login(ssh_session session, const std::string& password) {
    std::optional<std::string> answered;
    // Counts requests, the opening one included, so a server that sends empty rounds forever is
    // still left.
    for (int round = 0; round < kMaxPromptRounds; ++round) {
        // The same call opens the exchange and, in later turns, sends the answers set below.
        auto answer = run_auth_request(session, [&] { return ssh_userauth_kbdint(session, nullptr, nullptr); });
        if (!answer) return fail(answer.error());
        const int rc = *answer;
        if (rc == SSH_AUTH_SUCCESS) return std::optional<std::string>();
        if (rc == SSH_AUTH_PARTIAL) return partial_refusal(session);
        if (rc != SSH_AUTH_INFO) return std::optional<std::string>(kInvalidPassword);
        PromptRound prompts{text_or_empty(ssh_userauth_kbdint_getname(session)),
                            text_or_empty(ssh_userauth_kbdint_getinstruction(session)),
                            {}};
        const int count = ssh_userauth_kbdint_getnprompts(session);
        for (int i = 0; i < count; ++i) {
            char echo = 0;
            const char* text = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
            prompts.prompts.push_back({text_or_empty(text), echo != 0});
        }
        RoundDecision decision = decide_prompt_round(prompts, answered);
        if (decision.refusal) return decision.refusal;
        if (decision.answer_with_password) {
            // Index 0 is right because a decision to answer is made only for a round with exactly
            // one prompt.
            if (ssh_userauth_kbdint_setanswer(session, 0, password.c_str()) < 0) return fail(ssh_error_text(session));
            answered = prompts.prompts.front().text;
        }
    }
    return std::optional<std::string>(
        fmt::format("Authentication failed: the server kept asking for more ({} rounds)", kMaxPromptRounds));
}

}  // namespace

// The order matters: the change check comes first, or a lone hidden "New password:" would be given
// the old password. With "Password:" answered, a second "Password:" means it was wrong, while
// "Code:" means more is wanted.
RoundDecision decide_prompt_round(const PromptRound& round, const std::optional<std::string>& answered) {
    // An empty round is answered with nothing and does not count as the round that took the
    // password.
    if (round.prompts.empty()) return {};
    if (mentions_password_change(round))
        return {false,
                "Authentication failed: the server requires a new password for this account. Change it with "
                "another SSH client, then connect again."};
    const bool one_hidden_prompt = round.prompts.size() == 1 && !round.prompts.front().echo;
    // Asked the same again: the password was wrong.
    if (answered && one_hidden_prompt && round.prompts.front().text == *answered) return {false, kInvalidPassword};
    // The one hidden prompt of the first round that asks anything takes the password, whatever
    // its wording (servers word it in the user's language).
    if (answered || !one_hidden_prompt) return {false, more_than_password(round)};
    return {true, std::nullopt};
}

std::string auth_method_names(int methods) {
    static constexpr std::pair<int, const char*> kNames[] = {
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
        {SSH_AUTH_METHOD_PASSWORD, "password"},
        {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
    };
    std::string names;
    for (const auto& [bit, name] : kNames) {
        if (!(methods & bit)) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    // Reached with no bits set, or only bits outside the table; the words still fit the sentences
    // built around them.
    return names.empty() ? std::string("no method it names") : names;
}

Result<std::optional<std::string>> password_login(ssh_session session, const std::string& password) {
    auto answer = run_auth_request(session, [&] { return ssh_userauth_password(session, nullptr, password.c_str()); });
    if (!answer) return fail(answer.error());
    const int rc = *answer;
    if (rc == SSH_AUTH_SUCCESS) return std::optional<std::string>();
    if (rc == SSH_AUTH_PARTIAL) return partial_refusal(session);
    const int methods = ssh_userauth_list(session, nullptr);
    // An empty list tells nothing about other methods, so it is treated as a plain refusal of the
    // password.
    if (methods == 0 || (methods & SSH_AUTH_METHOD_PASSWORD)) return std::optional<std::string>(kInvalidPassword);
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) return keyboard_interactive_login(session, password);
    return std::optional<std::string>(fmt::format(
        "Authentication failed: the server does not take passwords; it accepts only {}", auth_method_names(methods)));
}

}  // namespace quillora::ssh
