/*
 * Decides whether a server's key is accepted for a connect, using a JSON file of keys stored by
 * host and port. check_server_key looks the key up on the blocking pool; a match passes at once,
 * while a new or changed key becomes a question sent to the sink. The coroutine then waits on a
 * channel kept in a process-wide table under the request id, which take_host_key_waiter answers
 * from outside. A yes stores the key; a no or a time-out leaves the reason in the handler's
 * failure slot.
 */
#include "ssh/client.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "core/log.hpp"
#include "core/state_files.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/private_files.hpp"
#include "core/oneshot.hpp"
#include "ssh/timings.hpp"
#include "core/uuid.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::ssh::client";
constexpr const char* kFileName = "known_hosts.json";

// Every lookup and every load-modify-save of the file.
std::mutex& known_hosts_lock() {
    static std::mutex lock;
    return lock;
}

using AnswerChannel = Oneshot<bool>;

// Open questions by request id. The mutex guards the map alone; each waiter is shared with the
// coroutine waiting on it, so it outlives its removal here.
struct PendingPrompts {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<AnswerChannel>> waiters;
};

PendingPrompts& pending_host_key_prompts() {
    static PendingPrompts table;
    return table;
}

void forget_prompt(const std::string& request_id) {
    auto& table = pending_host_key_prompts();
    std::lock_guard guard(table.mutex);
    table.waiters.erase(request_id);
}

// All or nothing: one malformed entry gives nullopt for the whole text, so the good entries beside
// it are dropped too. A root object without "hosts" is a valid, empty store.
std::optional<KnownHostsMap> parse_known_hosts(std::string_view text) {
    boost::system::error_code ec;
    json::value root = json::parse(text, ec);
    if (ec || !root.is_object()) return std::nullopt;
    KnownHostsMap hosts;
    const json::value* section = root.as_object().if_contains("hosts");
    if (!section) return hosts;
    if (!section->is_object()) return std::nullopt;
    for (const auto& [key, list] : section->as_object()) {
        if (!list.is_array()) return std::nullopt;
        auto& entries = hosts[std::string(key)];
        for (const auto& item : list.as_array()) {
            const auto* object = item.if_object();
            if (!object) return std::nullopt;
            const auto* algorithm = object->if_contains("algorithm");
            const auto* fingerprint = object->if_contains("fingerprint");
            if (!algorithm || !fingerprint || !algorithm->is_string() || !fingerprint->is_string()) return std::nullopt;
            entries.push_back({std::string(algorithm->as_string()), std::string(fingerprint->as_string())});
        }
    }
    return hosts;
}

std::string json_quote(std::string_view text) { return json::serialize(json::string(text)); }

// A file we cannot use is kept under a free name beside it, never written over.
Status keep_unreadable_file(const fs::path& path) {
    auto kept = move_aside(path);
    if (!kept) return fail(fmt::format("Failed to move aside unreadable known hosts file: {}", kept.error()));
    log_warn(kTarget, "Known hosts file could not be read; kept it as '{}'", kept->string());
    return {};
}

}  // namespace

// Host and port together name a server, with the host trimmed and lowercased so that spelling does
// not split its entries: " Example.COM " and 22 give "example.com:22".
std::string known_host_key(std::string_view host, std::uint16_t port) {
    return fmt::format("{}:{}", unicode_lower(trim_unicode_space(host)), port);
}

Result<fs::path> known_hosts_path() {
    auto dir = platform::ensure_data_dir();
    if (!dir) return fail(dir.error());
    return *dir / kFileName;
}

KnownHostsFile load_known_hosts(const fs::path& path) {
    KnownHostsFile file;
    std::error_code ec;
    // A missing file is an empty store, not an unreadable one; otherwise add_known_host would try
    // to move aside a file that is not there.
    if (!fs::exists(path, ec)) return file;
    // A folder or a FIFO standing at the name is unreadable too, and never waited on.
    auto read = read_regular_file(path);
    if (!read) {
        file.unreadable = true;
        return file;
    }
    std::string content = std::move(*read);
    if (auto hosts = parse_known_hosts(content)) {
        file.hosts = std::move(*hosts);
    } else {
        // An empty file holds nothing worth keeping.
        file.unreadable = !content.empty();
    }
    return file;
}

// Lays out the JSON by hand in two-space steps; strings still go through json_quote for escaping.
// Empty containers close on the same line, so no hosts gives "hosts": {}. The map keeps the hosts
// sorted, so equal stores give equal text.
std::string serialize_known_hosts(const KnownHostsMap& hosts) {
    std::string out = "{\n  \"hosts\": {";
    bool first_host = true;
    for (const auto& [key, entries] : hosts) {
        out += first_host ? "\n" : ",\n";
        first_host = false;
        out += "    " + json_quote(key) + ": [";
        bool first_entry = true;
        for (const auto& entry : entries) {
            out += first_entry ? "\n" : ",\n";
            first_entry = false;
            out += "      {\n        \"algorithm\": " + json_quote(entry.algorithm) +
                   ",\n        \"fingerprint\": " + json_quote(entry.fingerprint) + "\n      }";
        }
        out += entries.empty() ? "]" : "\n    ]";
    }
    out += hosts.empty() ? "}" : "\n  }";
    out += "\n}";
    return out;
}

Status save_known_hosts(const KnownHostsMap& hosts, const fs::path& path) {
    fs::path temporary = path;
    temporary.replace_extension("json.tmp");
    auto saved = platform::replace_file_contents(path, temporary, serialize_known_hosts(hosts));
    if (saved) return {};
    const std::string cause = std::generic_category().message(saved.error().error_number);
    if (saved.error().step == platform::FileReplaceFailure::Step::Replace)
        return fail(fmt::format("Failed to persist known hosts: {}", cause));
    return fail(fmt::format("Failed to write known hosts: {}", cause));
}

Result<HostKeyLookup> check_known_host(const std::string& store_key, const std::string& algorithm,
                                       const std::string& fingerprint) {
    auto path = known_hosts_path();
    if (!path) return fail(path.error());
    std::lock_guard guard(known_hosts_lock());
    // An unreadable file has no hosts here, so its servers come out as Unknown and the user is
    // asked.
    KnownHostsFile file = load_known_hosts(*path);
    auto it = file.hosts.find(store_key);
    if (it == file.hosts.end()) return HostKeyLookup{};
    for (const auto& entry : it->second) {
        // Keys are compared within one algorithm only: a host stored with just an ssh-ed25519 key
        // that presents ssh-rsa falls through to Unknown, not Changed. The first entry of the
        // algorithm decides.
        if (entry.algorithm != algorithm) continue;
        if (entry.fingerprint == fingerprint) return HostKeyLookup{HostKeyLookup::Kind::Match, {}};
        return HostKeyLookup{HostKeyLookup::Kind::Changed, entry.fingerprint};
    }
    return HostKeyLookup{};
}

Status add_known_host(const std::string& store_key, const std::string& algorithm, const std::string& fingerprint) {
    auto path = known_hosts_path();
    if (!path) return fail(path.error());
    // Held from load to save, so two connects that add keys at once cannot each save a copy
    // lacking the other's key.
    std::lock_guard guard(known_hosts_lock());
    KnownHostsFile file = load_known_hosts(*path);
    // If the move fails, nothing is saved. After it, hosts is empty and the new file starts with
    // this key alone.
    if (file.unreadable)
        if (auto moved = keep_unreadable_file(*path); !moved) return moved;
    auto& entries = file.hosts[store_key];
    // Keeps one key per algorithm: adding ssh-ed25519 C to [ssh-ed25519 A, ssh-rsa B] leaves
    // [ssh-rsa B, ssh-ed25519 C].
    std::erase_if(entries, [&](const HostKeyEntry& e) { return e.algorithm == algorithm; });
    entries.push_back({algorithm, fingerprint});
    return save_known_hosts(file.hosts, *path);
}

bool take_host_key_waiter(const std::string& request_id, bool answer) {
    std::shared_ptr<AnswerChannel> waiter;
    {
        auto& table = pending_host_key_prompts();
        std::lock_guard guard(table.mutex);
        auto it = table.waiters.find(request_id);
        if (it == table.waiters.end()) return false;
        waiter = std::move(it->second);
        // Removed under the lock, so a second answer to the same id finds nothing and returns
        // false; the send happens after the lock is released.
        table.waiters.erase(it);
    }
    return waiter->try_send(boost::system::error_code{}, answer);
}

void SshClientHandler::set_failure(std::string text) const {
    std::lock_guard guard(failure_message->mutex);
    failure_message->text = std::move(text);
}

std::optional<std::string> SshClientHandler::take_failure() const {
    std::lock_guard guard(failure_message->mutex);
    return std::exchange(failure_message->text, std::nullopt);
}

// Each call makes a fresh flag and slot. Copies of the handler share them through the pointers,
// which is also why the const methods can change the message.
SshClientHandler new_ssh_handler(HostKeySink sink, std::string host, std::uint16_t port) {
    return SshClientHandler{std::move(sink), std::move(host), port, std::make_shared<std::atomic<bool>>(false),
                            std::make_shared<SshClientHandler::FailureSlot>()};
}

// Handler and key are held by reference across every suspension, so the caller must keep both
// alive until the coroutine ends.
awaitable<bool> check_server_key(const SshClientHandler& handler, const ServerKey& key) {
    const std::string store_key = known_host_key(handler.host, handler.port);
    auto looked = co_await run_blocking([&] { return check_known_host(store_key, key.algorithm, key.fingerprint); });
    // Folds two failures into one: the outer result is the blocking run's own, the inner is the
    // lookup's. Either refuses the key without asking the user.
    Result<HostKeyLookup> lookup = looked ? std::move(*looked) : Result<HostKeyLookup>(fail(looked.error()));
    if (!lookup) {
        log_error(kTarget, "Host key store unavailable for {}: {}", store_key, lookup.error());
        handler.set_failure(fmt::format("Could not verify host key: {}", lookup.error()));
        co_return false;
    }
    if (lookup->kind == HostKeyLookup::Kind::Match) co_return true;
    const bool changed = lookup->kind == HostKeyLookup::Kind::Changed;
    const std::string status = changed ? "changed" : "unknown";
    log_warn(kTarget, "Host key {} for {} ({} {})", status, store_key, key.algorithm, key.fingerprint);

    HostKeyPrompt prompt{new_uuid_v4(),
                         handler.host,
                         handler.port,
                         key.algorithm,
                         key.fingerprint,
                         status,
                         changed ? std::optional<std::string>(lookup->stored_fingerprint) : std::nullopt};
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<AnswerChannel>(executor, 1);
    {
        auto& table = pending_host_key_prompts();
        std::lock_guard guard(table.mutex);
        // Registered before the prompt goes out, so an answer that comes back at once finds its
        // waiter.
        table.waiters[prompt.request_id] = waiter;
    }
    handler.sink.prompt(prompt);
    handler.prompt_pending->store(true);

    auto answer = co_await receive_within<bool>(*waiter, ssh_timings().host_key_answer);
    handler.prompt_pending->store(false);
    // After an answer the entry is already gone and this does nothing; after a time-out it makes
    // take_host_key_waiter return false for later answers.
    forget_prompt(prompt.request_id);
    // Every window closes its dialog of this question, whoever answered it or when it ran out.
    handler.sink.prompt_ended(prompt.request_id);
    // An answer delivered between the deadline and forgetting the question still counts.
    if (!answer)
        waiter->try_receive([&](boost::system::error_code ec, bool value) {
            if (!ec) answer = value;
        });
    const bool accepted = answer.value_or(false);

    if (accepted) {
        auto added = co_await run_blocking([&] { return add_known_host(store_key, key.algorithm, key.fingerprint); });
        std::optional<std::string> error;
        if (!added)
            error = added.error();
        else if (!*added)
            error = added->error();
        // A failed save is only logged: the user has accepted the key, so this connect goes on,
        // but the key is not remembered.
        if (error) log_error(kTarget, "Failed to persist trusted host key for {}: {}", store_key, *error);
        co_return true;
    }
    handler.set_failure(changed ? kHostKeyChanged : "Host key verification failed: the server's key was not accepted.");
    co_return false;
}

}  // namespace quillora
