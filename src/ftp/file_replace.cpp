#include "ftp/file_replace.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/paths.hpp"
#include "ftp/listing_parser.hpp"
#include "ftp/transfer_stream.hpp"

namespace quillora {

namespace {

struct PathParts {
    std::optional<std::string> folder;  // none: the connection's current folder
    std::string name;
};

PathParts split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::nullopt, path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::string name_of(const std::string& path) { return split_path(path).name; }

using Entries = std::vector<RemoteFileEntry>;

// The entries of the target's folder, or nothing when the server will not list it; a lost
// connection is a failure.
FtpResult<std::optional<Entries>> folder_entries(FtpConnection& connection, const PathParts& parts) {
    Entries entries;
    auto keep = [&](std::string_view line) {
        if (auto entry = parse_list_line(line, parts.folder.value_or("."))) entries.push_back(std::move(*entry));
    };
    auto listed = parts.folder ? connection->list(*parts.folder, keep) : connection->list(std::nullopt, keep);
    if (listed) return std::optional<Entries>(std::move(entries));
    if (is_lost_connection(listed.error())) return ftp_fail(listed.error());
    return std::optional<Entries>();
}

const RemoteFileEntry* find_entry(const Entries& entries, const std::string& name) {
    for (const auto& entry : entries)
        if (entry.name == name) return &entry;
    return nullptr;
}

// Only a Unix style line names a mode and an owner; the parser gives others a stand-in mode.
bool has_unix_facts(const RemoteFileEntry& entry) { return entry.owner.has_value(); }

bool same_owner(const RemoteFileEntry& target, const RemoteFileEntry& sibling) {
    return !has_unix_facts(target) || (sibling.owner == target.owner && sibling.group == target.group);
}

void remove_quietly(FtpConnection& connection, const std::string& path) {
    (void)connection->command(fmt::format("DELE {}", path), {250});
}

// What a failed store left is removed unless the server stopped answering: a failure of the data
// connection alone leaves the control connection able to, and a closed one fails the DELE at once.
void remove_after_failed_store(FtpConnection& connection, const std::string& path, const FtpError& error) {
    if (error.kind != FtpErrorKind::Timeout) remove_quietly(connection, path);
}

FtpStatus rename_path(FtpConnection& connection, const std::string& from, const std::string& to) {
    auto renamed = connection->command(fmt::format("RNFR {}", from), {350});
    if (renamed) renamed = connection->command(fmt::format("RNTO {}", to), {250, 200});
    if (!renamed) return ftp_fail(renamed.error());
    return {};
}

FtpStatus set_mode(FtpConnection& connection, const std::string& path, std::uint32_t mode) {
    auto line = validate_remote_path(path, mode);
    if (!line) return ftp_fail(FtpError{FtpErrorKind::Input, 0, line.error()});
    auto changed = connection->command(*line, {200, 250});
    if (!changed) return ftp_fail(changed.error());
    return {};
}

enum class Existing { No, Yes, Unknown };

// Whether a file the listing did not show is there all the same (some servers leave hidden names
// out of LIST): SIZE answers for it; a server without SIZE leaves it unknown. `data_follows`: the
// passive request of the caller's next data connection goes with it.
FtpResult<Existing> unlisted_exists(FtpConnection& connection, const std::string& path, bool data_follows = false) {
    auto size = data_follows ? connection->size_before_data(path) : connection->size(path);
    if (size) return Existing::Yes;
    const FtpError& error = size.error();
    if (is_lost_connection(error)) return ftp_fail(error);
    if (error.kind == FtpErrorKind::Reply &&
        (error.reply_code == 500 || error.reply_code == 502 || error.reply_code == 504))
        return Existing::Unknown;
    return Existing::No;
}

// The write's content stored at `path`: by the writer's own store, else from `source`.
FtpStreamStatus store_content(FtpConnection& connection, const FtpFileWrite& write, const std::string& path,
                              const FtpPieceSource& source) {
    if (write.store) return write.store(connection, path);
    return ftp_store(connection, path, source);
}

// The content's pieces, asked only of a write without its own store.
FtpResult<FtpPieceSource> content_source(const FtpFileWrite& write) {
    if (write.store) return FtpPieceSource{};
    return write.bytes();
}

// In place after the replace could not be used. Once the file is being emptied a failure says
// so, and a file this write created is not left behind short, where it would pass for whole.
FtpStatus store_in_place(FtpConnection& connection, const FtpFileWrite& write, Existing existing) {
    auto source = content_source(write);
    if (!source) return ftp_fail(source.error());
    auto stored = store_content(connection, write, write.path, *source);
    if (stored) return {};
    const FtpError error = describe_stream_failure(stored.error(), write.texts, write.path);
    const FtpStreamStep step = stored.error().step;
    if (step == FtpStreamStep::Type || step == FtpStreamStep::Open) return ftp_fail(error);
    if (existing == Existing::No) remove_after_failed_store(connection, write.path, stored.error().error);
    return ftp_fail(error.with_text(in_place_failure(error.text)));
}

// The server has no room for the sibling (452, 552): the file itself, emptied first, would fare
// no better and be lost with it.
bool out_of_room(const FtpError& error) {
    return error.kind == FtpErrorKind::Reply && (error.reply_code == 452 || error.reply_code == 552);
}

// The failure of a rename, its kind kept for the caller's reconnect.
FtpStatus replace_failed(const FtpError& error, const std::string& path) {
    return ftp_fail(error.with_text(replace_failure(path, error.text)));
}

// Renames the whole sibling over the target. A server that refuses to rename onto an existing
// name gets the old file moved aside first, and back should the new one fail to take its name,
// so one of the two always holds it.
FtpStatus move_into_place(FtpConnection& connection, const FtpFileWrite& write, bool target_listed) {
    const std::string& part = write.siblings.part;
    const std::string& old = write.siblings.old;
    auto renamed = rename_path(connection, part, write.path);
    if (renamed) return {};
    if (is_lost_connection(renamed.error())) return replace_failed(renamed.error(), write.path);
    if (!target_listed) {
        remove_quietly(connection, part);
        return replace_failed(renamed.error(), write.path);
    }
    if (auto aside = rename_path(connection, write.path, old); !aside) {
        if (!is_lost_connection(aside.error())) remove_quietly(connection, part);
        return replace_failed(aside.error(), write.path);
    }
    if (auto in = rename_path(connection, part, write.path); !in) {
        if (is_lost_connection(in.error())) return replace_failed(in.error(), write.path);
        if (auto back = rename_path(connection, old, write.path); !back)
            return ftp_fail(in.error().with_text(replace_stranded(write.path, old, part, in.error().text)));
        remove_quietly(connection, part);
        return replace_failed(in.error(), write.path);
    }
    remove_quietly(connection, old);
    return {};
}

}  // namespace

FtpStatus ftp_replace_file(FtpConnection& connection, const FtpFileWrite& write) {
    auto source = content_source(write);
    if (!source) return ftp_fail(source.error());
    if (write.make_parent) ftp_make_parent_dirs(connection, write.path);
    const PathParts parts = split_path(write.path);
    if (parts.name.empty()) return store_in_place(connection, write, Existing::Unknown);
    auto before = folder_entries(connection, parts);
    if (!before) return ftp_fail(before.error());
    if (!*before) return store_in_place(connection, write, Existing::Unknown);
    const RemoteFileEntry* listed = find_entry(**before, parts.name);
    // An earlier try of this write, cut after it moved the old file aside, left it there.
    const RemoteFileEntry* aside = find_entry(**before, name_of(write.siblings.old));
    const RemoteFileEntry* target = listed ? listed : aside;
    if (target && (target->is_dir || target->is_symlink)) return store_in_place(connection, write, Existing::Yes);
    if (!target) {
        auto exists = unlisted_exists(connection, write.path);
        if (!exists) return ftp_fail(exists.error());
        if (*exists != Existing::No) return store_in_place(connection, write, *exists);
    }
    const Existing existing = target ? Existing::Yes : Existing::No;

    const std::string& part = write.siblings.part;
    if (auto stored = store_content(connection, write, part, *source); !stored) {
        const FtpStreamFailure& failure = stored.error();
        if (failure.step == FtpStreamStep::Open && !is_lost_connection(failure.error) && !out_of_room(failure.error))
            return store_in_place(connection, write, existing);
        if (failure.step != FtpStreamStep::Type && failure.step != FtpStreamStep::Open)
            remove_after_failed_store(connection, part, failure.error);
        return ftp_fail(describe_stream_failure(failure, write.texts, write.path));
    }
    if (target) {
        auto after = folder_entries(connection, parts);
        if (!after) return ftp_fail(after.error());
        const RemoteFileEntry* sibling = *after ? find_entry(**after, name_of(part)) : nullptr;
        bool usable = sibling && same_owner(*target, *sibling);
        const std::uint32_t mode = target->permissions & 07777;
        if (usable && has_unix_facts(*target) && (sibling->permissions & 07777) != mode) {
            auto changed = set_mode(connection, part, mode);
            if (!changed && is_lost_connection(changed.error())) return ftp_fail(changed.error());
            usable = changed.has_value();
        }
        if (!usable) {
            remove_quietly(connection, part);
            return store_in_place(connection, write, existing);
        }
    }
    auto moved = move_into_place(connection, write, listed != nullptr);
    if (moved && aside) remove_quietly(connection, write.siblings.old);
    return moved;
}

FtpResult<bool> ftp_file_may_be_there(FtpConnection& connection, const std::string& path, bool data_follows) {
    auto exists = unlisted_exists(connection, path, data_follows);
    if (!exists) return ftp_fail(exists.error());
    return *exists != Existing::No;
}

}  // namespace quillora
