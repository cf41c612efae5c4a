/*
 * Looks up sessions by id and keeps the cancellation marks that running work polls. A transfer
 * stops on either of two signals, its own id in a set or the shared cancel-all flag, while
 * searches have a set of their own. Cancelling only leaves a mark; the work ends when it next
 * asks. The file also holds, per account, the paths still to be removed from a server.
 */
#include "core/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillora {

// The flag must exist from the start: readers dereference the pointer without a null check.
AppState::AppState() { cancel_all.value = std::make_shared<std::atomic<bool>>(false); }

std::string session_not_found(const std::string& id) { return fmt::format("Session '{}' not found", id); }

namespace {
// Returns a copy of the shared pointer, so the session stays alive for the caller even if it
// leaves the map once the lock is released.
template <class Map>
typename Map::mapped_type find_or_null(const Map& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}
}  // namespace

awaitable<std::shared_ptr<SshSession>> AppState::get_ssh_session(const std::string& id) {
    auto guard = co_await read_lock(ssh_sessions.lock);
    co_return find_or_null(ssh_sessions.map, id);
}

awaitable<std::shared_ptr<FtpSession>> AppState::get_ftp_session(const std::string& id) {
    auto guard = co_await read_lock(ftp_sessions.lock);
    co_return find_or_null(ftp_sessions.map, id);
}

std::shared_ptr<SshSession> AppState::get_ssh_session_blocking(const std::string& id) {
    ssh_sessions.lock.lock_shared_blocking();
    SharedGuard guard(ssh_sessions.lock);
    return find_or_null(ssh_sessions.map, id);
}

std::shared_ptr<FtpSession> AppState::get_ftp_session_blocking(const std::string& id) {
    ftp_sessions.lock.lock_shared_blocking();
    SharedGuard guard(ftp_sessions.lock);
    return find_or_null(ftp_sessions.map, id);
}

void AppState::cancel_transfer(const std::string& id) {
    std::unique_lock guard(cancelled_transfers.lock);
    cancelled_transfers.value.insert(id);
}

bool AppState::is_transfer_cancelled(const std::string& id) const {
    // Deletions ("del-" ids) stop only on their own id, never on cancel-all.
    if (!id.starts_with("del-")) {
        // With the flag raised, "up-7" is cancelled here, while "del-7" skips this block and
        // depends on the set alone. The guard ends with the block, so the two locks are never held
        // together.
        std::shared_lock guard(cancel_all.lock);
        if (cancel_all.value->load()) return true;
    }
    std::shared_lock guard(cancelled_transfers.lock);
    return cancelled_transfers.value.contains(id);
}

bool AppState::is_deletion_cancelled(const std::string& id) const {
    std::shared_lock guard(cancelled_transfers.lock);
    return cancelled_transfers.value.contains(id);
}

CancelFlag AppState::cancel_all_flag() const {
    std::shared_lock guard(cancel_all.lock);
    return cancel_all.value;
}

void AppState::raise_cancel_all() {
    // A shared lock is enough, as the pointer is only read and the store is atomic; it keeps a
    // reset from swapping the flag meanwhile.
    std::shared_lock guard(cancel_all.lock);
    cancel_all.value->store(true);
}

void AppState::reset_cancellations() {
    {
        std::unique_lock guard(cancel_all.lock);
        // A new flag rather than a store of false: work that holds the old one still sees true and
        // goes on stopping.
        cancel_all.value = std::make_shared<std::atomic<bool>>(false);
    }
    std::unique_lock guard(cancelled_transfers.lock);
    cancelled_transfers.value.clear();
}

void AppState::cancel_search(const std::string& id) {
    std::unique_lock guard(cancelled_searches.lock);
    cancelled_searches.value.insert(id);
}

bool AppState::is_search_cancelled(const std::string& id) const {
    std::shared_lock guard(cancelled_searches.lock);
    return cancelled_searches.value.contains(id);
}

void AppState::clear_search_cancel(const std::string& id) {
    std::unique_lock guard(cancelled_searches.lock);
    // Until this runs the id stays marked, so a later search under the same id would count as
    // cancelled at once.
    cancelled_searches.value.erase(id);
}

void AppState::remember_stranded_file(const ServerAccount& account, std::string path) {
    std::lock_guard guard(stranded_files.lock);
    auto& paths = stranded_files.value[account];
    // Keeps each path once, in the order first remembered.
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

std::vector<std::string> AppState::take_stranded_files(const ServerAccount& account) {
    std::lock_guard guard(stranded_files.lock);
    auto found = stranded_files.value.find(account);
    if (found == stranded_files.value.end()) return {};
    // The list is moved out before erase destroys its entry; a second call for the account gets an
    // empty list.
    std::vector<std::string> paths = std::move(found->second);
    stranded_files.value.erase(found);
    return paths;
}

}  // namespace quillora
