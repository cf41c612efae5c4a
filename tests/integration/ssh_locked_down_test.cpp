// Connects to servers that grant no terminal or run no commands: the peers' SFTP-only sshd, a
// private sshd that refuses terminals alone, and a server that refuses every channel request and
// keeps the channel open. The connection stands, typing into the terminal never costs it, and
// one-shot commands end at once with the refusal.
#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include "ssh/exec.hpp"
#include "ssh/shell_quote.hpp"
#include "support/refusing_ssh_server.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::json_quote;
using test::peer;
using test::read_text;
using test::write_text;

// The tests judge the backend by its command replies, by the events recorded in app_ and, with the
// refusing server, by the requests that reached it. A terminal's end arrives as "ssh:exit:" plus
// the session id; waiting for it puts the test past the point where the shell's fate is still
// open. Most checks then show that the session outlives its terminal: it is still listed, and SFTP
// or one-shot commands get their answers.
class SshLockedDown : public test::SshFixture {
protected:
    std::vector<std::string> connect_log() const {
        std::vector<std::string> lines;
        for (const auto& p : app_.payloads("ssh:connect_log")) lines.emplace_back(json::parse(p).as_string());
        return lines;
    }

    // The id is looked for with its JSON quotes, so an id that is only part of a longer one does
    // not match.
    bool listed(const std::string& id) {
        auto reply = call("ssh_list_sessions", "{}");
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok && reply.json.find(json_quote(id)) != std::string::npos;
    }

    // Waits for the command on the test thread, holding the session in ssh until the coroutine is
    // done. A missing session or a channel that fails to open comes back as a result whose output
    // names the problem.
    ExecResult exec(const std::string& id, std::string command, std::chrono::steady_clock::duration timeout) {
        auto ssh = session(id);
        if (!ssh) return {ExecNoStatus{}, "<no session>"};
        auto result =
            asio::co_spawn(Runtime::get().workers(), exec_remote(*ssh, std::move(command), timeout), asio::use_future)
                .get();
        EXPECT_TRUE(result.has_value()) << result.error();
        return result ? *result : ExecResult{ExecNoStatus{}, "<failed>"};
    }

    // A failed call reads as an empty history, so a caller that polls simply tries again.
    std::string history(const std::string& id) {
        auto reply = call("ssh_get_history", "{\"sessionId\":" + json_quote(id) + "}");
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    }
};

TEST_F(SshLockedDown, SftpOnlyAccountConnectsByPasswordAndKeyWithoutATerminal) {
    const std::vector<std::string> ready{"Authentication verified. Opening channel & requesting PTY shell...",
                                         "PTY Shell ready. Connection established."};
    struct Case {
        const char* name;
        std::string auth;
    } cases[] = {
        {"password", "{\"type\":\"Password\",\"value\":" + json_quote(peer("SSH_PASS")) + "}"},
        {"key file",
         "{\"type\":\"KeyFile\",\"value\":{\"path\":" + json_quote(peer("SSH_KEY")) + ",\"passphrase\":null}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the lines of the password login would still be there, and the check of the
        // last two could pass on them in the key file round.
        app_.clear();
        auto reply = call("ssh_connect", "{\"config\":{\"host\":" + json_quote(peer("SSH_HOST")) +
                                             ",\"port\":" + peer("SSH_SFTPONLY_PORT") + ",\"username\":" +
                                             json_quote(peer("SSH_USER")) + ",\"auth\":" + c.auth + "}}");
        ASSERT_TRUE(reply.ok) << reply.error;
        const std::string id(json::parse(reply.json).as_string());
        // The server's refusals come after the connect; its shell then says no and ends.
        EXPECT_TRUE(app_.wait_for_event("ssh:exit:" + id));
        auto lines = connect_log();
        // Guards the end() - 2 below, which would point before the start of a shorter list.
        ASSERT_GE(lines.size(), 2u);
        // The ready line comes even though the terminal is refused, because a connection does not
        // depend on having one.
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), ready);
        EXPECT_TRUE(listed(id));
        EXPECT_TRUE(on(id, "sftp_ping", {}).json == "true");
    }
    // One refusal for each of the two logins.
    EXPECT_GE(log_count("refused a terminal"), 2u);
}

TEST_F(SshLockedDown, TypingIntoTheSftpOnlyTerminalLeavesSftpWorking) {
    const std::string id = connect("SSH_SFTPONLY_PORT");
    ASSERT_FALSE(id.empty());
    // The server's own answer to a shell, then the shell's end.
    ASSERT_TRUE(app_.wait_for_event("ssh:exit:" + id));
    EXPECT_NE(history(id).find("This service allows sftp connections only."), std::string::npos) << history(id);
    // Attaching after the shell has ended must still succeed.
    auto attached = call("ssh_attach_stdout", "{\"sessionId\":" + json_quote(id) + ",\"onData\":{\"__channel\":5}}");
    EXPECT_TRUE(attached.ok) << attached.error;
    // The replies to typing and resizing do not matter here, as the shell is gone. What counts is
    // that the listing after them still works, so neither has cost the connection.
    for (int i = 0; i < 3; ++i) {
        (void)call("ssh_write_stdin", "{\"sessionId\":" + json_quote(id) + ",\"data\":\"ls -la\\n\"}");
        (void)call("ssh_resize_pty", "{\"sessionId\":" + json_quote(id) + ",\"cols\":100,\"rows\":30}");
        auto listing = on(id, "sftp_list_remote", {{"path", remote_dir_}});
        EXPECT_TRUE(listing.ok) << listing.error;
    }
    // Typing into an ended terminal must not announce its end again.
    EXPECT_EQ(app_.payloads("ssh:exit:" + id).size(), 1u);
    EXPECT_TRUE(listed(id));
}

TEST_F(SshLockedDown, SftpOnlyAccountAnswersEveryCommandWithItsRefusal) {
    const std::string id = connect("SSH_SFTPONLY_PORT");
    ASSERT_FALSE(id.empty());
    // The deadline is far away, so the result shows that the command ended by itself. Here the
    // server accepts the command but answers with its refusal text and status 1; refused tells
    // this apart from a real command that exits with 1.
    ExecResult result = exec(id, "true", 600s);
    EXPECT_TRUE(result.refused);
    EXPECT_EQ(result.outcome, ExecOutcome(ExecExited{1}));
    EXPECT_EQ(exec_failure_cause(result), "the server does not run commands");
}

// The same account where terminals are not forbidden: the forced SFTP server answers the shell
// with its refusal and ends it; the connection serves on.
TEST_F(SshLockedDown, SftpOnlyAccountThatGrantsATerminal) {
    // The server lives as long as this variable, so it is declared before the connection that uses
    // it.
    test::PrivateSshd server({"ForceCommand internal-sftp"}, "sftp-only-tty");
    const std::string id = connect_private(server);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(app_.wait_for_event("ssh:exit:" + id));
    EXPECT_NE(history(id).find("This service allows sftp connections only."), std::string::npos) << history(id);
    auto listing = on(id, "sftp_list_remote", {{"path", remote_dir_}});
    EXPECT_TRUE(listing.ok) << listing.error;
    // a link goes over SFTP instead
    auto link = on(id, "sftp_create_remote_symlink", {{"target", "/a"}, {"linkPath", remote_dir_ + "/b"}});
    EXPECT_TRUE(link.ok) << link.error;
    // read_symlink reads the link without following it, so the target "/a" need not exist.
    EXPECT_EQ(fs::read_symlink(remote_dir_ + "/b"), "/a");
    EXPECT_EQ(app_.payloads("ssh:exit:" + id).size(), 1u);
}

TEST_F(SshLockedDown, TerminalRefusedButCommandsRun) {
    test::PrivateSshd server(test::kNoTerminalAccount, "no-terminal");
    const std::string id = connect_private(server);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(listed(id));
    // A refused terminal must not be taken for a refusal of commands: the status and output are
    // the command's own.
    ExecResult result = exec(id, "echo ran; exit 3", 60s);
    EXPECT_FALSE(result.refused);
    EXPECT_EQ(result.outcome, ExecOutcome(ExecExited{3}));
    EXPECT_EQ(result.output, "ran\n");

    // The shell runs without a terminal and still takes input.
    ASSERT_TRUE(
        call("ssh_write_stdin", "{\"sessionId\":" + json_quote(id) + ",\"data\":\"echo typed-$((6*7))\\n\"}").ok);
    // Only a shell that evaluates $((6*7)) produces "typed-42"; an echo of the typed text would
    // not contain it.
    EXPECT_TRUE(app_.wait_until([&](const auto&) { return history(id).find("typed-42") != std::string::npos; }));

    write_text(remote() / "data/file.txt", "abc");
    // The file was written by the test's user, so it is handed over before the server's user works
    // on it.
    give_to_server(remote());
    auto size = on(id, "sftp_get_remote_dir_size", {{"path", (remote() / "data").string()}});
    ASSERT_TRUE(size.ok) << size.error;
    // The expected size comes from the same du call, because the count includes the directory
    // itself, whose size depends on the file system. The newline is stripped to match the bare
    // JSON number.
    EXPECT_EQ(size.json, test::shell_output("du -sb -- " + shell_quote((remote() / "data").string()) +
                                            " | cut -f1 | tr -d '\\n'"));
    auto link = on(id, "sftp_create_remote_symlink",
                   {{"target", (remote() / "data/file.txt").string()}, {"linkPath", (remote() / "link").string()}});
    EXPECT_TRUE(link.ok) << link.error;
    EXPECT_TRUE(fs::is_symlink(remote() / "link"));
    fs::create_directories(remote() / "copies");
    // "copies" was made after the first handover, and the server's user must be able to write into
    // it.
    give_to_server(remote());
    auto copied =
        on(id, "sftp_copy_remote_paths",
           {{"paths", json::array{(remote() / "data").string()}}, {"targetDir", (remote() / "copies").string()}});
    EXPECT_TRUE(copied.ok) << copied.error;
    // The directory is copied as a whole under its own name: "data" lands in "copies/data".
    EXPECT_EQ(read_text(remote() / "copies/data/file.txt"), "abc");
}

TEST_F(SshLockedDown, ServerThatRefusesAndKeepsTheChannelOpen) {
    test::RefusingSshServer server(peer("PEERS_DIR") + "/ssh/host_ed25519", peer("SSH_PASS"));
    // The port is known only once the server is running, and it has to be trusted before the
    // connection is tried.
    trust_port(std::to_string(server.port()));
    const std::string id = connect_at(std::to_string(server.port()));
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(listed(id));
    // Typed while the shell's reply may still be out: it waits for the reply, and then has no
    // shell to go to. Sent on, it would cost the connection.
    const std::string typed = "{\"sessionId\":" + json_quote(id) + ",\"data\":\"ls\\n\"}";
    const std::string resized = "{\"sessionId\":" + json_quote(id) + ",\"cols\":100,\"rows\":30}";
    // Both answers are right here, since the call may come before or after the shell's refusal is
    // known. An error must be exactly the closed channel, not a lost connection.
    for (auto [command, args, refusal] :
         {std::tuple{"ssh_write_stdin", typed, "Failed to send STDIN: channel closed"},
          std::tuple{"ssh_resize_pty", resized, "Failed to resize PTY: channel closed"}}) {
        auto reply = call(command, args);
        EXPECT_TRUE(reply.ok || reply.error == refusal) << reply.error;
    }
    // The refused shell has ended; the session serves on.
    ASSERT_TRUE(app_.wait_for_event("ssh:exit:" + id));
    // After the exit event the race is over, so success is no longer accepted.
    EXPECT_EQ(error_of(call("ssh_write_stdin", typed)), "Failed to send STDIN: channel closed");
    EXPECT_TRUE(listed(id));

    // Each would wait out its whole deadline if the refusal were ignored.
    ExecResult result = exec(id, "true", 600s);
    EXPECT_TRUE(result.refused);
    // This server sends no exit status with its refusal, so there is none to report, unlike the
    // SFTP-only account, which gives ExecExited{1}.
    EXPECT_EQ(result.outcome, ExecOutcome(ExecNoStatus{}));
    EXPECT_EQ(result.output, "");
    // The expected texts show which way each operation tried last. Links and copies fall back to
    // SFTP when commands are refused, so they report the SFTP failure; folder size, extraction and
    // compression have no such fallback and name the missing command.
    struct Case {
        const char* command;
        json::object args;
        std::string error;
    } cases[] = {
        // neither a command nor SFTP: a link and a copy have no way at all
        {"sftp_create_remote_symlink",
         {{"target", "/a"}, {"linkPath", "/b"}},
         "Failed to create remote symlink: Failed to initialize SFTP session: the server refused the SFTP subsystem"},
        {"sftp_get_remote_dir_size", {{"path", "/a"}}, "Folder size needs a command: the server does not run commands"},
        {"sftp_copy_remote_paths",
         {{"paths", json::array{"/a"}}, {"targetDir", "/b"}},
         "Failed to copy remote files: Failed to initialize SFTP session: the server refused the SFTP subsystem"},
        {"sftp_extract_remote_archive",
         {{"archivePath", "/a.zip"}},
         "Archive extraction needs a command: the server does not run commands"},
        {"sftp_compress_remote_archive",
         {{"parentDir", "/"}, {"items", json::array{"a"}}, {"archiveName", "a.zip"}},
         "Archive compression needs a command: the server does not run commands"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(error_of(on(id, c.command, c.args)), c.error);
    }
    EXPECT_EQ(app_.payloads("ssh:exit:" + id).size(), 1u);
    // The server's own record settles what was sent. A shell is still asked for after the terminal
    // is refused, once each, and none of the typing or resizing above went out, not even from a
    // call that was answered with success.
    auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "pty-req"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "shell"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "window-change"), 0);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "data"), 0);
}

TEST_F(SshLockedDown, ServerThatClosesTheTerminalChannelUnanswered) {
    // This server closes the channel on the terminal request without a yes or no, so a backend
    // that waited only for a reply would never see the shell end.
    test::RefusingSshServer server(peer("PEERS_DIR") + "/ssh/host_ed25519", peer("SSH_PASS"),
                                   test::RefusingSshServer::TerminalAnswer::CloseUnanswered);
    trust_port(std::to_string(server.port()));
    const std::string id = connect_at(std::to_string(server.port()));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(app_.wait_for_event("ssh:exit:" + id));
    EXPECT_TRUE(listed(id));
    // The command opens a channel of its own, so the closed terminal channel does not decide its
    // result; the server refuses it separately.
    ExecResult result = exec(id, "true", 600s);
    EXPECT_TRUE(result.refused);
    EXPECT_EQ(result.outcome, ExecOutcome(ExecNoStatus{}));
    EXPECT_EQ(app_.payloads("ssh:exit:" + id).size(), 1u);
    auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "pty-req"), 1);
    // The channel was gone before a shell could be asked for, so the request must not have been
    // sent.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "shell"), 0);
}

}  // namespace
}  // namespace quillora
