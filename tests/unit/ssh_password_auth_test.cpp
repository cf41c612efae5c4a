// How a password login answers each round of keyboard-interactive prompts.
#include <gtest/gtest.h>

#include "ssh/password_auth.hpp"

namespace quillora {
namespace {

using ssh::PromptRound;

const std::string kNewPassword =
    "Authentication failed: the server requires a new password for this account. Change it with another SSH "
    "client, then connect again.";

TEST(SshPasswordPrompts, EachRoundIsAnsweredOrRefused) {
    const PromptRound::Prompt hidden{"Password: ", false};
    struct Case {
        const char* name;
        PromptRound round;
        std::optional<std::string> answered;  // the prompt an earlier round answered
        bool answer;
        std::optional<std::string> refusal;
    } cases[] = {
        {"no prompts", {"", "Welcome", {}}, std::nullopt, false, std::nullopt},
        {"the password prompt", {"", "", {hidden}}, std::nullopt, true, std::nullopt},
        {"a prompt in another language", {"", "", {{"Passwort: ", false}}}, std::nullopt, true, std::nullopt},
        {"a user and host that hold the words",
         {"", "", {{"newton@renewals.example's password: ", false}}},
         std::nullopt,
         true,
         std::nullopt},
        {"an instruction naming a user",
         {"", "Password authentication for changeling", {hidden}},
         std::nullopt,
         true,
         std::nullopt},
        {"the password asked again",
         {"", "", {hidden}},
         "Password: ",
         false,
         "Authentication failed: invalid password"},
        {"a code after the password",
         {"", "", {{"Verification code: ", false}}},
         "Password: ",
         false,
         "Authentication failed: the server asks for more than the password ('Verification code:')"},
        {"a visible prompt",
         {"", "", {{"Login: ", true}}},
         std::nullopt,
         false,
         "Authentication failed: the server asks for more than the password ('Login:')"},
        {"a new password asked", {"", "", {{"Enter new UNIX password: ", false}}}, "Password: ", false, kNewPassword},
        {"an expired password",
         {"", "Your password has expired.", {{"(current) UNIX password: ", false}}},
         std::nullopt,
         false,
         kNewPassword},
        {"a change required",
         {"", "You are required to change your password immediately", {hidden}},
         "Password: ",
         false,
         kNewPassword},
        {"in the round's name", {"Password change", "", {hidden}}, std::nullopt, false, kNewPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = ssh::decide_prompt_round(c.round, c.answered);
        EXPECT_EQ(decision.answer_with_password, c.answer);
        EXPECT_EQ(decision.refusal, c.refusal);
    }
}

}  // namespace
}  // namespace quillora
