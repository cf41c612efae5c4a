// The one shared state of the backend. Each map sits behind its own lock, held for one map
// operation only, never across network or disk work.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/runtime.hpp"
#include "core/server_account.hpp"

namespace quillora {

struct SshSession;          // src/ssh/session.hpp
struct FtpSession;          // src/ftp/session.hpp
struct ExternalEditRecord;  // src/watch/external_edit_store.hpp
struct ExternalEditWatch;
struct DirWatcherStatus;  // src/watch/dir_watcher_store.hpp
struct DirWatcherHandle;

// The cancel-all flag is an object of its own: holders keep the flag they took, even after a reset.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

template <class Map>
struct AsyncLocked {
    AsyncRwLock lock;
    Map map;
};

template <class Value, class Lock = std::shared_mutex>
struct Locked {
    mutable Lock lock;
    Value value;
};

class AppState {
public:
    AppState();

    AsyncLocked<std::unordered_map<std::string, std::shared_ptr<SshSession>>> ssh_sessions;
    AsyncLocked<std::unordered_map<std::string, std::shared_ptr<FtpSession>>> ftp_sessions;
    Locked<std::unordered_set<std::string>> cancelled_transfers;
    Locked<CancelFlag> cancel_all;
    Locked<std::unordered_set<std::string>> cancelled_searches;
    Locked<std::unordered_map<std::string, std::shared_ptr<ExternalEditRecord>>> external_edits;
    Locked<std::unordered_map<std::string, std::shared_ptr<ExternalEditWatch>>, std::mutex> external_edit_watchers;
    Locked<std::unordered_map<std::string, std::shared_ptr<DirWatcherStatus>>> dir_watchers;
    Locked<std::unordered_map<std::string, std::shared_ptr<DirWatcherHandle>>, std::mutex> dir_watcher_handles;
    // Files a write left on an SSH server as its connection was lost before it could remove them,
    // to be removed once the account is connected again. Memory only: a restart forgets them.
    Locked<std::map<ServerAccount, std::vector<std::string>>, std::mutex> stranded_files;

    awaitable<std::shared_ptr<SshSession>> get_ssh_session(const std::string& id);
    awaitable<std::shared_ptr<FtpSession>> get_ftp_session(const std::string& id);
    // Blocking forms, for code on the blocking pool.
    std::shared_ptr<SshSession> get_ssh_session_blocking(const std::string& id);
    std::shared_ptr<FtpSession> get_ftp_session_blocking(const std::string& id);

    void cancel_transfer(const std::string& id);
    bool is_transfer_cancelled(const std::string& id) const;
    bool is_deletion_cancelled(const std::string& id) const;
    CancelFlag cancel_all_flag() const;
    void raise_cancel_all();
    void reset_cancellations();

    // Remote searches asked to stop, by the interface's search id.
    void cancel_search(const std::string& id);
    bool is_search_cancelled(const std::string& id) const;
    void clear_search_cancel(const std::string& id);

    void remember_stranded_file(const ServerAccount& account, std::string path);
    // What was remembered for the account, forgotten as it is handed out.
    std::vector<std::string> take_stranded_files(const ServerAccount& account);
};

// The text of the routing failure every remote command shares.
std::string session_not_found(const std::string& id);

}  // namespace quillora
