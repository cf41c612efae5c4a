#include "ftp/ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/crawl_paths.hpp"
#include "core/listing_order.hpp"
#include "core/log.hpp"
#include "core/page_allocator.hpp"
#include "core/record_json.hpp"
#include "core/text.hpp"
#include "ftp/blocking.hpp"
#include "ftp/listing_parser.hpp"

namespace quillora {

namespace {

std::string copy_current_dir(FtpCurrentDir& current_dir) {
    current_dir.lock.lock_shared_blocking();
    SharedGuard guard(current_dir.lock);
    return current_dir.path;
}

void store_current_dir(FtpCurrentDir& current_dir, std::string path) {
    current_dir.lock.lock_blocking();
    UniqueGuard guard(current_dir.lock);
    current_dir.path = std::move(path);
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Parses lines into entries, kept packed: a listing of millions of lines would cost hundreds of
// bytes an entry as records. Servers send any bytes; the entries travel as JSON. A long listing
// is parsed by a few threads of its own while the transfer goes on (servers that sort their
// listing send it all at the end), batch by batch, each batch packed in order as soon as it and
// those before it are parsed; a short one is parsed at the end. The reader waits while many
// batches wait for a thread, so neither the text nor the parsed entries pile up. A parsed batch
// keeps its text, and its entries view it: nothing is allocated per line.
//
// Asked for the listing reply, the threads write each batch's part of it as they parse instead,
// for as long as the entries come in listing order (servers that sort send them so): the reply is
// then ready with the last line, with no sort and no writing left, and no entry is packed. Past the
// first entry out of order, or past kMostReplyBytes of reply, that text goes and the entries are
// read again from the batches' texts, kept until then. The texts and the reply fill large stretches
// of memory as they come (PageStretch): fresh pages, one fault each, were much of a listing's time.
template <class Read>
class EntryCollector {
public:
    // `read(line, folder, entry)`: read_list_line or read_mlsd_entry. `joinable_only`: names that
    // are not one path segment are left out (drop_unjoinable_entries). `with_reply`: the reply is
    // written ahead, for take_reply().
    EntryCollector(const std::string& folder, Read read, bool joinable_only = false, bool with_reply = false)
        : folder_(sanitize_utf8(folder)),
          read_(read),
          joinable_only_(joinable_only),
          prefix_(join_entry_path(folder_, "")),
          packed_(prefix_),
          replying_(with_reply),
          keeping_(with_reply) {}
    EntryCollector(const EntryCollector&) = delete;
    ~EntryCollector() { stop(); }

    void operator()(std::string_view line) {
        text_.append(line);
        text_.append('\n');
        if (text_.size() >= kBatchBytes) hand_over();
    }

    // The entries in the server's order; none when the reply was written from them.
    PackedRemoteEntries take() {
        if (workers_.empty()) {
            auto batch = std::make_unique<Batch>();
            batch->text = text_.take();
            const std::string_view text = batch->text.text;
            // Room for the reply of the lines at hand, so that a short listing takes no large page.
            const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            StretchWriter reply(lines * (2 * prefix_.size() + 256) + 2 * text.size(), kStretchBytes);
            parse(*batch, reply);
            pack(std::move(batch));
            return std::move(packed_);
        }
        hand_over();
        // Until the batches are parsed this thread has nothing else to do: it parses with the
        // threads, as the last batch could start only with the last line.
        {
            std::lock_guard guard(mutex_);
            finished_ = true;
        }
        ready_.notify_all();
        work();
        stop();
        return std::move(packed_);
    }

    // After take(): the entries' texts in the listing reply, each from its leading comma, when the
    // reply was asked for and the entries came in listing order.
    std::optional<std::vector<StretchText>> take_reply() {
        kept_.clear();
        if (!keeping_) return std::nullopt;
        return std::move(reply_);
    }

private:
    static constexpr std::size_t kBatchBytes = kFtpListingBatchBytes;
    static constexpr std::size_t kWorkers = 3;
    static constexpr std::size_t kMostWaiting = 4 * kWorkers;  // batches handed over, not yet packed
    // Some 300,000 entries; beyond, the reply is written as it goes out, not held whole beside them.
    static constexpr std::size_t kMostReplyBytes = 64 * 1024 * 1024;
    // Of the texts after the first batch, and of each thread's reply: large pages' worth.
    static constexpr std::size_t kStretchBytes = 4 * 1024 * 1024;

    struct Batch {
        StretchText text;                // the lines, each ended by "\n"
        std::deque<std::string> mended;  // lines that were not valid UTF-8, made so
        std::vector<ListedEntry> entries;
        bool read = false;                 // `entries` holds the batch's entries
        std::optional<StretchText> reply;  // the entries' part of the reply, if they are in order
        std::optional<ListingKey> first;   // of the entries the reply was written from
        std::optional<ListingKey> last;
    };

    static ListingKey key_of(const ListedEntry& entry) { return {entry.name, entry.is_dir}; }

    // fn(entry) for each entry of the batch while it answers true; false when it stopped there.
    template <class Fn>
    bool each_entry(Batch& batch, Fn&& fn) const {
        batch.mended.clear();
        std::string_view text = batch.text.text;
        ListedEntry entry;
        for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
            std::string_view line = text.substr(0, end);
            if (!is_ascii(line) && !is_valid_utf8(line)) line = batch.mended.emplace_back(sanitize_utf8(line));
            if (read_(line, folder_, entry) && (!joinable_only_ || is_joinable_name(entry.name)) && !fn(entry))
                return false;
        }
        return true;
    }

    void parse(Batch& batch, StretchWriter& reply) {
        if (replying_.load(std::memory_order_relaxed) && write_reply(batch, reply)) return;
        read_entries(batch);
    }

    void read_entries(Batch& batch) const {
        batch.entries.clear();
        // A listing line takes some 60 bytes or more.
        batch.entries.reserve(batch.text.text.size() / 48 + 1);
        each_entry(batch, [&batch](const ListedEntry& entry) {
            batch.entries.push_back(entry);
            return true;
        });
        batch.read = true;
    }

    // The bytes PackedRemoteEntries writes for the same entries, while they are in listing order;
    // false at one that is not, which ends the writing for all batches.
    bool write_reply(Batch& batch, StretchWriter& reply) {
        RemoteFileEntry record;
        std::string text;
        std::optional<ListingKey> first, last;
        const auto view = [](std::optional<std::string_view> value) {
            return value ? std::optional<std::string>(*value) : std::nullopt;
        };
        const bool in_order = each_entry(batch, [&](const ListedEntry& entry) {
            const ListingKey key = key_of(entry);
            if (last && listing_before(key, *last)) return false;
            if (!first) first = key;
            last = key;
            record.name.assign(entry.name);
            record.path.assign(prefix_).append(entry.name);
            record.is_dir = entry.is_dir;
            record.is_symlink = entry.is_symlink;
            record.symlink_target = view(entry.symlink_target);
            record.size = entry.size;
            record.permissions = entry.permissions;
            record.owner = view(entry.owner);
            record.group = view(entry.group);
            text.assign(1, ',');
            append_json_record(text, record);
            reply.append(text);
            return true;
        });
        if (!in_order) {
            reply.drop();
            replying_.store(false);
            return false;
        }
        batch.reply = reply.take();
        batch.first = first;
        batch.last = last;
        return true;
    }

    // In the server's order, one batch at a time.
    void pack(std::unique_ptr<Batch> batch) {
        if (keeping_) {
            const bool in_order = batch->reply && (!batch->first || !has_last_ ||
                                                   !listing_before(*batch->first, {last_name_, last_is_dir_}));
            if (in_order && reply_bytes_ + batch->reply->text.size() <= kMostReplyBytes) {
                reply_bytes_ += batch->reply->text.size();
                reply_.push_back(std::move(*batch->reply));
                batch->reply.reset();
                if (batch->last) {
                    last_name_.assign(batch->last->name);
                    last_is_dir_ = batch->last->is_dir;
                    has_last_ = true;
                }
                kept_.push_back(std::move(batch));
                return;
            }
            keeping_ = false;
            replying_.store(false);
            reply_ = {};
            for (auto& kept : kept_) add_entries(*kept);
            kept_.clear();
        }
        add_entries(*batch);
    }

    void add_entries(Batch& batch) {
        if (!batch.read) read_entries(batch);
        for (const auto& entry : batch.entries)
            packed_.add(entry.name,
                        {.is_dir = entry.is_dir,
                         .is_symlink = entry.is_symlink,
                         .size = entry.size,
                         .modified = 0,
                         .permissions = entry.permissions,
                         .owner = entry.owner,
                         .group = entry.group},
                        entry.symlink_target, entry.unique_id);
    }

    void hand_over() {
        {
            std::unique_lock lock(mutex_);
            // every batch handed over and not yet packed counts: text waiting, being parsed, or
            // parsed and waiting for those before it
            taken_.wait(lock, [this] { return parsed_.size() < kMostWaiting; });
            auto batch = std::make_unique<Batch>();
            batch->text = text_.take();
            queue_.push_back({parsed_.size() + packed_batches_, std::move(batch)});
            parsed_.emplace_back();
        }
        ready_.notify_one();
        if (workers_.size() < kWorkers) workers_.emplace_back([this] { work(); });
    }

    void work() {
        StretchWriter reply(kStretchBytes, kStretchBytes);
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !queue_.empty() || finished_; });
            if (queue_.empty()) return;
            auto [index, batch] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            parse(*batch, reply);
            lock.lock();
            parsed_[index - packed_batches_] = std::move(batch);
            // The batches ready at the front, in order, by one worker at a time and outside the
            // lock, so the others and the reader go on meanwhile; the rest wait for the ones
            // before them.
            if (packing_) continue;
            packing_ = true;
            while (!parsed_.empty() && parsed_.front()) {
                std::unique_ptr<Batch> ready = std::move(parsed_.front());
                parsed_.pop_front();
                ++packed_batches_;
                lock.unlock();
                taken_.notify_one();
                pack(std::move(ready));
                lock.lock();
            }
            packing_ = false;
        }
    }

    void stop() {
        if (workers_.empty()) return;
        {
            std::lock_guard guard(mutex_);
            finished_ = true;
        }
        ready_.notify_all();
        for (auto& worker : workers_) worker.join();
        workers_.clear();
    }

    std::string folder_;
    Read read_;
    bool joinable_only_;
    std::string prefix_;  // of every entry's path
    PackedRemoteEntries packed_;
    std::atomic<bool> replying_;  // the reply is asked for and, as far as the threads know, in order
    // The packer's own: the reply is asked for, and every batch packed so far wrote its part of it
    // in order. Their texts wait in kept_ in case a later one did not.
    bool keeping_;
    std::vector<StretchText> reply_;
    std::vector<std::unique_ptr<Batch>> kept_;
    std::size_t reply_bytes_ = 0;
    std::string last_name_;  // of the last entry kept
    bool last_is_dir_ = false;
    bool has_last_ = false;
    StretchWriter text_{kBatchBytes + 64 * 1024, kStretchBytes};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable taken_;
    std::deque<std::pair<std::size_t, std::unique_ptr<Batch>>> queue_;
    std::deque<std::unique_ptr<Batch>> parsed_;  // from batch packed_batches_ on; null until parsed
    std::size_t packed_batches_ = 0;
    bool packing_ = false;  // a worker is packing the batches at the front
    bool finished_ = false;
    std::vector<std::thread> workers_;
};

FtpError list_failure(const FtpError& error, FtpConnection::Form form) {
    const std::string& text = error.text;
    if (form == FtpConnection::Form::Tls &&
        (text.find("invalid syntax") != std::string::npos || text.find("10053") != std::string::npos))
        return error.with_text(fmt::format(
            "Failed to list directory: {}. The server aborted the FTPS data connection. On vsFTPd servers, this "
            "occurs when 'require_ssl_reuse=YES' is enabled (vsFTPd rejects TLS data channels without session "
            "reuse). Please add 'require_ssl_reuse=NO' to /etc/vsftpd.conf on the server and restart vsftpd.",
            text));
    return error.with_text(fmt::format("Failed to list directory: {}", text));
}

}  // namespace

// ---- reconnect, keep-alive, disconnect ------------------------------------------------------

Status ftp_reconnect_blocking(const FtpConnectParams& params, FtpConnectionSlot& connection,
                              FtpCurrentDir& current_dir) {
    auto guard = lock_mutex_blocking(connection.mutex);
    auto fresh = ftp_open_connection(params);
    if (!fresh) return fail(fresh.error().text);
    std::string folder = copy_current_dir(current_dir);
    connection.connection = std::move(fresh->connection);  // the broken one goes without QUIT
    if (!folder.empty() && folder != "/") (void)connection.connection->cwd(folder);
    return {};
}

awaitable<Status> ftp_reconnect(const FtpSession& session) {
    auto reconnect = [params = session.connect_params(), connection = session.connection,
                      current_dir = session.current_dir]() -> FtpStatus {
        auto done = ftp_reconnect_blocking(params, *connection, *current_dir);
        if (!done) return ftp_fail(other_error(done.error()));
        return {};
    };
    auto result = co_await run_ftp_blocking(std::move(reconnect), "FTP reconnect failed: {}");
    if (!result) co_return fail(result.error().text);
    co_return Status{};
}

bool ftp_keepalive(FtpConnectionSlot& connection) {
    if (!connection.mutex.try_lock()) return true;  // in use, so alive
    MutexGuard guard(connection.mutex);
    if (!connection.connection.client) return false;
    return connection.connection->noop().has_value();
}

void ftp_disconnect(FtpConnectionPool& pool, FtpConnectionSlot& connection, std::atomic<bool>& stop) {
    stop.store(true);
    std::vector<PooledFtpConnection> idle = ftp_pool_drain(pool);
    std::optional<MutexGuard> own;
    if (connection.mutex.try_lock()) own.emplace(connection.mutex);
    std::vector<FtpClient*> clients;
    for (auto& entry : idle)
        if (entry.connection.client) clients.push_back(entry.connection.client.get());
    if (own && connection.connection.client) clients.push_back(connection.connection.client.get());
    const FtpDeadline until = FtpClock::now() + FTP_FAREWELL_WAIT;
    for (FtpClient* client : clients) client->send_quit(until);
    for (FtpClient* client : clients) client->finish_quit();
}

// ---- listings -------------------------------------------------------------------------------

namespace {

// MLSD unless the memo says the server lacks it, else CWD and LIST (`cwd` false: LIST where the
// connection stands). With `reply`, the texts of the listing reply when they were written ahead.
FtpResult<PackedRemoteEntries> read_entries(FtpConnection& connection, const std::string& path,
                                            std::atomic<std::uint8_t>* memo, bool cwd, bool joinable_only,
                                            std::optional<std::vector<StretchText>>* reply = nullptr) {
    const auto taken = [reply](auto& collect) {
        PackedRemoteEntries entries = collect.take();
        if (reply) *reply = collect.take_reply();
        return entries;
    };
    const std::uint8_t known = memo ? memo->load() : std::uint8_t{kMlsdUnsupported};
    if (known != kMlsdUnsupported) {
        connection->request_unique_fact();
        EntryCollector collect(path, read_mlsd_entry, joinable_only, reply != nullptr);
        auto listed = connection->mlsd(path, std::ref(collect));
        if (listed) {
            if (known == kMlsdUnknown) memo->store(kMlsdSupported);
            return taken(collect);
        }
        // A lost connection, or a path refused before sending, says nothing about MLSD.
        if (is_lost_connection(listed.error()) || listed.error().kind == FtpErrorKind::Input)
            return ftp_fail(listed.error());
        // Only a refusal of the command itself says the server lacks MLSD; any other failure (a
        // data connection refused, a folder it may not read) is this folder's, and LIST has a try.
        if (known == kMlsdUnknown && refuses_command(listed.error())) memo->store(kMlsdUnsupported);
        cwd = true;
    }
    if (cwd)
        if (auto entered = connection->cwd(path); !entered) return ftp_fail(entered.error());
    EntryCollector collect(
        path, [](std::string_view line, std::string_view, ListedEntry& entry) { return read_list_line(line, entry); },
        joinable_only, reply != nullptr);
    if (auto listed = connection->list(std::nullopt, std::ref(collect)); !listed) return ftp_fail(listed.error());
    return taken(collect);
}

// The reply [folder, [entries]] from the entries' texts, each from its leading comma.
class WrittenListingReply final : public JsonSource {
public:
    WrittenListingReply(std::string_view folder, std::vector<StretchText> texts) : texts_(std::move(texts)) {
        head_ = "[";
        append_json_string(head_, folder);
        head_ += ",[";
    }
    void write(const TextSink& put) override {
        put(head_);
        bool first = true;
        for (auto& text : texts_) {
            if (text.text.empty()) continue;
            put(text.text.substr(first ? 1 : 0));
            first = false;
            text = {};  // handed on: the reply need not outlive its way out
        }
        put("]]");
    }
    std::string text() override {
        std::string out;
        write([&out](std::string_view piece) { out += piece; });
        return out;
    }

private:
    std::string head_;
    std::vector<StretchText> texts_;
};

FtpResult<std::vector<RemoteFileEntry>> as_records(FtpResult<PackedRemoteEntries> read) {
    if (!read) return ftp_fail(read.error());
    return read->entries();
}

}  // namespace

FtpResult<std::vector<RemoteFileEntry>> ftp_list_entries(FtpConnection& connection, const std::string& path,
                                                         std::atomic<std::uint8_t>& memo) {
    return as_records(read_entries(connection, path, &memo, true, false));
}

FtpResult<std::vector<RemoteFileEntry>> ftp_read_folder(FtpConnection& connection, const std::string& folder,
                                                        std::atomic<std::uint8_t>* memo) {
    return as_records(read_entries(connection, folder, memo, false, false));
}

FtpResult<FtpListing> ftp_list_directory(const std::string& path, FtpConnectionSlot& slot, FtpCurrentDir& current_dir,
                                         std::atomic<std::uint8_t>* mlsd_memo, bool with_reply) {
    auto guard = lock_mutex_blocking(slot.mutex);
    FtpConnection& connection = slot.connection;
    const std::string remembered = copy_current_dir(current_dir);

    std::string folder;
    if (!path.empty() && path != "." && path != remembered) {
        if (auto entered = connection->cwd(path); !entered) {
            const FtpError& e = entered.error();
            return ftp_fail(e.with_text(fmt::format("Failed to change directory to '{}': {}", path, e.text)));
        }
        auto pwd = connection->pwd();
        folder = pwd ? *pwd : path;
    } else {
        // The connection may stand elsewhere after a failed listing: check before trusting it.
        auto pwd = connection->pwd();
        if (pwd && *pwd == remembered) {
            folder = remembered;
        } else {
            (void)connection->cwd(remembered);
            auto again = connection->pwd();
            folder = again ? *again : remembered;
        }
    }

    std::optional<std::vector<StretchText>> texts;
    auto entries = read_entries(connection, folder, mlsd_memo, false, true, with_reply ? &texts : nullptr);
    if (!entries) return ftp_fail(list_failure(entries.error(), connection.form()));
    store_current_dir(current_dir, folder);
    const std::string shown = sanitize_utf8(folder);
    if (texts)
        return FtpListing{shown, PackedRemoteEntries(),
                          std::make_shared<WrittenListingReply>(shown, std::move(*texts))};
    entries->sort();
    return FtpListing{shown, std::move(*entries), nullptr};
}

awaitable<FtpResult<FtpListing>> run_ftp_list(const FtpSession& session, const std::string& path, bool with_reply) {
    auto list = [path = std::string(trim_unicode_space(path)), connection = session.connection,
                 current_dir = session.current_dir, memo = session.mlsd_support,
                 with_reply] { return ftp_list_directory(path, *connection, *current_dir, memo.get(), with_reply); };
    co_return co_await run_ftp_blocking(std::move(list), "Worker thread error: {}");
}

awaitable<FtpResult<FtpListing>> ftp_list_reconnecting(const FtpSession& session, const std::string& path,
                                                       bool with_reply) {
    auto attempt = [&session, &path, with_reply] { return run_ftp_list(session, path, with_reply); };
    co_return co_await ftp_reconnecting(
        session, "[ftp] Connection dropped during list_dir, attempting auto-reconnect...", attempt);
}

}  // namespace quillora
