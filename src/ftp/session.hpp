// An FTP session: what it takes to log in again, its own control connection, its pool of extra
// connections, the folder the own connection stands in and the MLSD memo. Each part is shared on
// its own so blocking work can hold exactly what it needs, also after the session was closed.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sinks.hpp"
#include "ftp/connection.hpp"
#include "ftp/pool.hpp"

namespace quillora {

class AppState;

// The session's own control connection; every operation on it holds the mutex throughout.
struct FtpConnectionSlot {
    AsyncMutex mutex;
    FtpConnection connection;
};

struct FtpCurrentDir {
    AsyncRwLock lock{};
    std::string path{};
};

enum : std::uint8_t { kMlsdUnknown = 0, kMlsdSupported = 1, kMlsdUnsupported = 2 };

struct FtpSession {
    std::string session_id;  // "ftp-" and a UUID
    std::string host;
    std::string username;
    std::optional<std::string> password;  // absent: an empty password at login
    std::shared_ptr<FtpCurrentDir> current_dir;
    std::shared_ptr<FtpConnectionSlot> connection;
    std::shared_ptr<FtpConnectionPool> pool;
    std::shared_ptr<std::atomic<std::uint8_t>> mlsd_support;
    FtpSessionStop stop = std::make_shared<std::atomic<bool>>(false);  // raised when the session closes
    FtpCharsetMemo charset =
        std::make_shared<std::atomic<FtpCharset>>(FtpCharset::Unknown);  // as its server writes names
    std::uint16_t port = 21;
    bool secure = false;
    bool allow_invalid_certs = false;

    FtpConnectParams connect_params() const;
};

struct FtpConnectRequest {
    std::string host;
    std::uint16_t port = 21;
    std::string username;
    std::optional<std::string> password;
    bool secure = false;
    bool allow_invalid_certs = false;
};

// Logs in, registers the session and answers its id ("ftp-" and a UUID). Writes the connect log
// as it goes.
awaitable<Result<std::string>> ftp_connect(AppState& state, ConnectLogSink connect_log, FtpConnectRequest request,
                                           FtpOpenOptions options = {});

// One entry of the session list, as the SSH sessions' entries are written.
struct FtpSessionInfo {
    std::string session_id;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string protocol;  // "ftps" or "ftp"
};
BOOST_DESCRIBE_STRUCT(FtpSessionInfo, (), (session_id, host, port, username, protocol))

// The open FTP sessions, in the map's order.
awaitable<std::vector<FtpSessionInfo>> list_ftp_sessions(AppState& state);

// Takes the session out of the map and ends its connections (ftp_disconnect); false when the id
// is no FTP session. Never fails, and never waits on a server that stopped answering.
awaitable<bool> close_ftp_session(AppState& state, const std::string& session_id);

// Raises the stop of one session, or of every session when none is given, so whatever waits on
// their servers fails at once; the sessions stay in the map. For the exit and a disconnect.
awaitable<void> stop_ftp_sessions(AppState& state, std::optional<std::string> session_id);

}  // namespace quillora
