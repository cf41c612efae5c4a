#include "sftp/sessions.hpp"

#include "core/log.hpp"

namespace quillora {

namespace {

constexpr const char* kTarget = "app_lib::ssh::session";
constexpr std::chrono::seconds kRefusalKept{30};

std::string open_failure_text(const sftp::OpenFailure& failure) {
    switch (failure.step) {
        case sftp::OpenFailure::Step::Channel: return fmt::format("Failed to open SFTP channel: {}", failure.detail);
        case sftp::OpenFailure::Step::Subsystem:
            return fmt::format("Failed to request SFTP subsystem from remote server: {}", failure.detail);
        case sftp::OpenFailure::Step::TimedOut:
            return "SFTP session initialization timed out after 15s. Ensure SFTP subsystem is enabled on the server.";
        case sftp::OpenFailure::Step::Start: break;
    }
    return fmt::format("Failed to initialize SFTP session: {}", failure.detail);
}

// The next extra session in turn that no transfer holds now, else the next in turn: transfers
// side by side then each have a server process of their own. The list is locked and not empty.
std::shared_ptr<SftpSession> next_in_turn(SshSession& session, const std::vector<std::shared_ptr<SftpSession>>& list) {
    auto turn = session.transfer_cursor.fetch_add(1);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& candidate = list[(turn + i) % list.size()];
        if (candidate.use_count() == 1) {  // only the list holds it
            session.transfer_cursor.fetch_add(i);
            return candidate;
        }
    }
    return list[turn % list.size()];
}

// A new SFTP session on its own channel of the connection, or the step that failed. Logs nothing.
awaitable<std::expected<std::shared_ptr<SftpSession>, sftp::OpenFailure>> open_sftp_subsystem(
    std::shared_ptr<SshLoop> handle) {
    if (!handle)
        co_return std::unexpected(sftp::OpenFailure{sftp::OpenFailure::Step::Channel, std::string(kConnectionClosed)});
    co_return co_await start_sftp_session(std::move(handle), kSftpStartLimit);
}

// An extra session that is still open, if any.
awaitable<std::shared_ptr<SftpSession>> any_open_transfer_channel(SshSession& session) {
    auto channels = session.transfer_channels;
    auto guard = co_await lock_mutex(channels->mutex);
    for (const auto& channel : channels->channels)
        if (channel->is_open()) co_return channel;
    co_return nullptr;
}

using Started = std::expected<std::shared_ptr<SftpSession>, sftp::OpenFailure>;

// A server that holds few channels refuses one while the terminal's channel still counts, its
// requests unanswered: once the terminal has given that channel back, the open is asked once more.
awaitable<Started> open_primary_channel(SshSession& session) {
    constexpr std::chrono::milliseconds kTerminalPoll{10};
    const bool terminal_asking = session.terminal_channel->load() == TerminalChannel::Asking;
    auto started = co_await open_sftp_subsystem(session.handle);
    if (!started && terminal_asking && started.error().step == sftp::OpenFailure::Step::Channel) {
        const auto until = std::chrono::steady_clock::now() + kSftpStartLimit;
        while (session.terminal_channel->load() == TerminalChannel::Asking && std::chrono::steady_clock::now() < until)
            co_await sleep_for(kTerminalPoll);
        if (session.terminal_channel->load() == TerminalChannel::GivenBack) {
            log_debug(kTarget,
                      "Asking again for the primary SFTP channel of '{}' now that the terminal gave its back ({})",
                      session.session_id, started.error().detail);
            started = co_await open_sftp_subsystem(session.handle);
        }
    }
    co_return started;
}

// The server refused the channel while the terminal holds one: it gives this connection no more.
bool refused_beside_terminal(const SshSession& session, const sftp::OpenFailure& failure) {
    return failure.step == sftp::OpenFailure::Step::Channel && failure.detail != kConnectionClosed &&
           session.terminal_channel->load() == TerminalChannel::Kept && !session.closed->load();
}

awaitable<Result<std::shared_ptr<SftpSession>>> open_on_second_connection(SshSession& session) {
    auto loop = co_await open_second_connection(session.sftp_slot->second, session.session_id);
    if (!loop) co_return fail(loop.error());
    auto started = co_await open_sftp_subsystem(*loop);
    if (!started) co_return fail(open_failure_text(started.error()));
    log_info(kTarget, "Primary SFTP session initialized for session '{}'", session.session_id);
    co_return std::move(*started);
}

// The first connection, unless the file work has moved to the second; a first connection with no
// room beside the terminal hands it to the second (an open extra session of the first, left by a
// server that holds few channels, is shared before that).
awaitable<Result<std::shared_ptr<SftpSession>>> open_primary(SshSession& session) {
    auto& second = session.sftp_slot->second;
    if (second.running() && !session.closed->load()) co_return co_await open_on_second_connection(session);
    auto started = co_await open_primary_channel(session);
    if (started) {
        second.forget_login();
        log_info(kTarget, "Primary SFTP session initialized for session '{}'", session.session_id);
        co_return std::move(*started);
    }
    const std::string failure = open_failure_text(started.error());
    // A server that holds few channels may have given its last one to a transfer: the file
    // commands then share that session.
    if (auto shared = co_await any_open_transfer_channel(session)) {
        log_info(kTarget, "Primary SFTP session for '{}' shares a transfer channel ({})", session.session_id, failure);
        co_return shared;
    }
    if (!refused_beside_terminal(session, started.error()) || !second.login()) co_return fail(failure);
    log_info(kTarget,
             "The server has no room for the SFTP session of '{}' beside its terminal ({}); using a second connection",
             session.session_id, failure);
    co_return co_await open_on_second_connection(session);
}

}  // namespace

awaitable<Result<std::shared_ptr<SftpSession>>> primary_sftp(SshSession& session) {
    auto slot = session.sftp_slot;
    auto guard = co_await lock_mutex(slot->mutex);
    // A session the server has closed is replaced rather than failing every later command.
    if (slot->session && slot->session->is_open()) co_return slot->session;
    log_info(kTarget, "Opening primary SFTP subsystem channel for session '{}'", session.session_id);
    auto opened = co_await open_primary(session);
    if (!opened) co_return fail(opened.error());
    slot->session = *opened;
    co_return std::move(*opened);
}

awaitable<Result<std::shared_ptr<SftpSession>>> get_transfer_channel(SshSession& session) {
    auto channels = session.transfer_channels;
    {
        auto guard = co_await lock_mutex(channels->mutex);
        // A channel the server has closed is dropped, so its turn goes to a fresh one.
        std::erase_if(channels->channels, [](const auto& channel) { return !channel->is_open(); });
        if (channels->channels.size() >= kMaxTransferChannels) co_return next_in_turn(session, channels->channels);
    }
    {
        auto guard = co_await lock_mutex(channels->mutex);
        auto& list = channels->channels;
        if (list.size() >= kMaxTransferChannels) co_return next_in_turn(session, list);
        // A server that holds few channels is asked for another only once one of these has closed,
        // or a while later: the channel it lacked may have been a command's, given back since.
        const auto now = std::chrono::steady_clock::now();
        const bool full =
            channels->refused && list.size() >= channels->refused->beside && now - channels->refused->at < kRefusalKept;
        if (full && !list.empty()) co_return next_in_turn(session, list);
        if (!full) {
            // A refusal while the terminal's channel still counts says nothing of the room later.
            const bool terminal_asking = session.terminal_channel->load() == TerminalChannel::Asking;
            auto opened = co_await open_sftp_subsystem(session.handle);
            if (opened) {
                list.push_back(*opened);
                log_debug(kTarget, "Opened transfer SFTP channel {}/{} for session '{}'", list.size(),
                          kMaxTransferChannels, session.session_id);
                co_return std::move(*opened);
            }
            if (opened.error().step == sftp::OpenFailure::Step::Channel && !terminal_asking)
                channels->refused = TransferChannels::Refusal{list.size(), now};
            log_debug(kTarget,
                      "Could not open extra transfer SFTP channel for '{}' ({}); reusing existing SFTP session",
                      session.session_id, open_failure_text(opened.error()));
            if (!list.empty()) co_return next_in_turn(session, list);
        }
    }
    co_return co_await primary_sftp(session);
}

}  // namespace quillora
