#include "core/command_table.hpp"

#include <fmt/format.h>

#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace quillora {

namespace {

constexpr ArgType T = ArgType::Text, B = ArgType::Bool, U16 = ArgType::U16, U32 = ArgType::U32, U64 = ArgType::U64,
                  TL = ArgType::TextList, BL = ArgType::ByteList, CH = ArgType::Channel;

ArgSpec req(std::string_view key, ArgType type) { return {key, type, false}; }
ArgSpec opt(std::string_view key, ArgType type) { return {key, type, true}; }
ArgSpec rec(std::string_view key, std::string_view type) { return {key, ArgType::Record, false, type}; }
CommandSpec replying(CommandSpec spec, std::string_view reply) {
    spec.reply = reply;
    return spec;
}
ArgSpec local(ArgSpec spec) {
    spec.local_path = true;
    return spec;
}

std::vector<CommandSpec> build_table() {
    const auto sid = req("sessionId", T);
    const auto path = req("path", T);
    const auto local_path = local(path);
    const auto local_paths = local(req("paths", TL));
    ArgSpec maybe_local_path = local(path);
    maybe_local_path.remote_when = "isRemote";
    return {
        // application core
        {"exit_app", {}, true},
        {"sftp_reset_cancel_transfers", {}, true},
        // SSH connections and terminals
        {"ssh_connect", {local(rec("config", "SshConnectConfig"))}},
        {"ssh_host_key_respond", {req("requestId", T), req("accept", B)}},
        {"ssh_attach_stdout", {sid, req("onData", CH)}},
        {"ssh_get_history", {sid}},
        {"ssh_write_stdin", {sid, req("data", T)}},
        {"ssh_write_stdin_bytes", {sid, req("data", BL)}},
        {"ssh_resize_pty", {sid, req("cols", U32), req("rows", U32)}},
        replying({"ssh_list_sessions", {}}, "Vec<SessionInfo>"),
        {"ssh_disconnect", {sid}},
        replying({"ssh_list_config_hosts", {}}, "Vec<SshConfigHost>"),
        // remote file operations
        {"sftp_list_remote", {sid, path}},
        {"sftp_canonicalize_remote", {sid, path}},
        replying({"sftp_resolve_remote_symlink", {sid, path, opt("symlinkTarget", T)}}, "SymlinkInfo"),
        {"sftp_read_file_text", {sid, path}},
        {"sftp_read_file_binary", {sid, path}},
        {"sftp_write_file_text", {sid, path, req("content", T)}},
        {"sftp_create_remote_file", {sid, path, opt("overwrite", B)}},
        {"sftp_create_remote_dir", {sid, path}},
        {"sftp_batch_create_remote_dirs", {sid, req("paths", TL)}},
        {"sftp_rename_remote", {sid, req("oldPath", T), req("newPath", T)}},
        {"sftp_move_remote_paths", {sid, req("paths", TL), req("targetDir", T)}},
        {"sftp_copy_remote_paths", {sid, req("paths", TL), req("targetDir", T)}},
        {"sftp_duplicate_remote_path", {sid, path, opt("newName", T)}},
        {"sftp_remove_remote_dir", {sid, path, opt("deletionId", T), opt("useFastRm", B)}},
        {"sftp_remove_remote_file", {sid, path, opt("deletionId", T)}},
        {"sftp_create_remote_symlink", {sid, req("target", T), req("linkPath", T)}},
        {"sftp_set_permissions", {sid, path, req("permissions", U32), req("recursive", B), opt("targetType", T)}},
        {"sftp_get_remote_dir_size", {sid, path}},
        {"sftp_calculate_remote_checksum", {sid, path, req("algorithm", T)}},
        replying({"sftp_check_conflict", {opt("sessionId", T), maybe_local_path, req("isRemote", B)}}, "ConflictInfo"),
        {"sftp_ping", {sid}},
        // local files, archives and git status
        {"sftp_list_local", {local(opt("dirPath", T))}},
        {"sftp_get_paths_metadata", {local_paths}},
        {"sftp_get_default_local_path", {}},
        {"sftp_get_wsl_distros", {}},
        {"sftp_read_local_file_text", {local_path}},
        {"sftp_read_local_file_binary", {local_path}},
        {"sftp_write_local_file_text", {local_path, req("content", T)}},
        {"sftp_create_local_dir", {local_path}},
        {"sftp_batch_create_local_dirs", {local_paths}},
        {"sftp_create_local_file", {local_path, opt("overwrite", B)}},
        {"sftp_create_local_symlink", {local(req("target", T)), local(req("linkPath", T))}},
        {"sftp_remove_local", {local_path}},
        {"sftp_rename_local", {local(req("oldPath", T)), local(req("newPath", T))}},
        {"sftp_move_local_paths", {local_paths, local(req("targetDir", T))}},
        {"sftp_copy_local_paths", {local_paths, local(req("targetDir", T))}},
        {"sftp_duplicate_local_path", {local_path, local(opt("newName", T))}},
        replying({"sftp_resolve_local_symlink", {local_path}}, "SymlinkInfo"),
        {"sftp_get_local_dir_size", {local_path}},
        {"sftp_open_in_default_app", {local_path}},
        {"sftp_calculate_local_checksum", {local_path, req("algorithm", T)}},
        replying({"sftp_get_git_status", {local_path}}, "GitStatus"),
        replying({"sftp_get_remote_git_status", {sid, path}}, "GitStatus"),
        {"sftp_extract_local_archive", {local(req("archivePath", T)), local(opt("targetDir", T))}},
        {"sftp_compress_local_archive",
         {local(req("parentDir", T)), local(req("items", TL)), local(req("archiveName", T))}},
        {"sftp_extract_remote_archive", {sid, req("archivePath", T), opt("targetDir", T)}},
        {"sftp_compress_remote_archive", {sid, req("parentDir", T), req("items", TL), req("archiveName", T)}},
        // transfers and crawls
        {"sftp_download",
         {sid, req("transferId", T), req("remotePath", T), local(req("localPath", T)), opt("conflictAction", T),
          opt("fileSize", U64), opt("ftpTransferMode", T)}},
        {"sftp_upload",
         {sid, req("transferId", T), local(req("localPath", T)), req("remotePath", T), opt("conflictAction", T),
          opt("fileSize", U64), opt("ftpTransferMode", T)}},
        {"sftp_transfer_remote_to_remote",
         {req("srcSessionId", T), req("destSessionId", T), req("transferId", T), req("srcPath", T), req("destPath", T),
          opt("fileSize", U64), opt("conflictAction", T)}},
        {"sftp_crawl_local_paths",
         {local_paths, req("targetRemoteDir", T), opt("ignorePatterns", TL), opt("crawlId", T)}},
        {"sftp_crawl_remote_paths",
         {sid, req("paths", TL), local(req("targetLocalDir", T)), opt("ignorePatterns", TL), opt("crawlId", T)}},
        {"sftp_cancel_transfer", {req("transferId", T)}, true},
        {"sftp_cancel_all_transfers", {}, true},
        // FTP and FTPS
        {"ftp_connect",
         {req("host", T), req("port", U16), req("username", T), opt("password", T), req("secure", B),
          opt("allowInvalidCerts", B)}},
        // directory watchers, external editing and remote search
        replying({"sftp_start_dir_watcher",
                  {sid, local(req("localDir", T)), req("remoteDir", T), opt("ignorePatterns", TL)}},
                 "DirWatcherStatus"),
        {"sftp_stop_dir_watcher", {req("watcherId", T)}},
        replying({"sftp_toggle_dir_watcher", {req("watcherId", T), req("enabled", B)}}, "DirWatcherStatus"),
        replying({"sftp_list_dir_watchers", {opt("sessionId", T)}}, "Vec<DirWatcherStatus>"),
        replying({"sftp_start_external_edit", {sid, req("remotePath", T), opt("preferredEditor", T)}},
                 "ExternalEditRecord"),
        {"sftp_stop_external_edit", {req("editId", T)}},
        {"sftp_retry_external_edit_upload", {req("editId", T)}},
        replying({"sftp_list_active_external_edits", {opt("sessionId", T)}}, "Vec<ExternalEditRecord>"),
        replying({"sftp_search_remote", {rec("query", "RemoteSearchQuery")}}, "Vec<RemoteSearchMatch>"),
        {"sftp_cancel_search", {req("searchId", T)}},
        // profiles, vault, updater and system services
        replying({"keychain_save_profile", {rec("profile", "SavedConnectionProfile"), opt("secret", T)}},
                 "SavedConnectionProfile"),
        replying({"keychain_list_profiles", {}}, "Vec<SavedConnectionProfile>"),
        replying({"keychain_rename_profile", {req("id", T), req("newName", T)}}, "SavedConnectionProfile"),
        {"keychain_rename_group", {req("oldName", T), req("newName", T)}},
        {"keychain_delete_profile", {req("id", T)}},
        {"keychain_import_profiles", {rec("profiles", "Vec<SavedConnectionProfile>"), req("replaceExisting", B)}},
        {"keychain_get_secret", {req("id", T)}},
        {"vault_load_file", {}},
        {"vault_save_file", {req("content", T)}},
        {"vault_delete_file", {}},
        {"pick_key_file", {}},
        {"pick_and_read_file", {opt("filterName", T), opt("filterExt", T)}},
        {"save_file_dialog", {opt("defaultName", T), req("content", T), opt("filterName", T), opt("filterExt", T)}},
        replying({"get_system_fonts", {}}, "Vec<SystemFont>"),
        replying({"app_check_for_updates", {}}, "UpdateCheckResult"),
        {"app_download_and_install_update", {req("downloadUrl", T), req("version", T)}},
        {"app_cancel_update_download", {}, true},
    };
}

std::optional<std::string> check_unsigned(const json::value& v, std::uint64_t max, std::string_view name) {
    if (v.is_uint64()) {
        if (v.get_uint64() > max) return fmt::format("invalid value: integer `{}`, expected {}", v.get_uint64(), name);
        return std::nullopt;
    }
    if (v.is_int64()) {
        std::int64_t n = v.get_int64();
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return fmt::format("invalid value: integer `{}`, expected {}", n, name);
        return std::nullopt;
    }
    return invalid_type_message(v, name);
}

std::optional<std::string> check_text_list(const json::value& v) {
    if (!v.is_array()) return invalid_type_message(v, "a sequence");
    for (const auto& item : v.get_array())
        if (!item.is_string()) return invalid_type_message(item, "a string");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_arg_type(const ArgSpec& spec, const json::value& v) {
    switch (spec.type) {
        case ArgType::Text: return v.is_string() ? std::nullopt : std::optional(invalid_type_message(v, "a string"));
        case ArgType::Bool: return v.is_bool() ? std::nullopt : std::optional(invalid_type_message(v, "a boolean"));
        case ArgType::U16: return check_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
        case ArgType::U32: return check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
        case ArgType::U64: return check_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
        case ArgType::TextList: return check_text_list(v);
        case ArgType::ByteList: {
            if (!v.is_array()) return invalid_type_message(v, "a sequence");
            for (const auto& item : v.get_array())
                if (auto bad = check_unsigned(item, 255, "u8")) return bad;
            return std::nullopt;
        }
        case ArgType::Channel: {
            const json::object* o = v.if_object();
            const json::value* id = o ? o->if_contains("__channel") : nullptr;
            if (!id || check_unsigned(*id, std::numeric_limits<std::uint64_t>::max(), "u64"))
                return invalid_type_message(v, "a channel reference");
            return std::nullopt;
        }
        case ArgType::Record: return std::nullopt;  // checked by the record's own reader
    }
    return std::nullopt;
}

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

const std::vector<CommandSpec>& internal_command_table() {
    // A folder batch's files sent ahead of their turn, several to a call, and taking back those
    // not yet started.
    static const std::vector<CommandSpec> table = {
        {"transfer_gate_run",
         {req("gate", T), req("width", U32), req("command", T), rec("files", "CommandArgsList"), opt("reopen", B)}},
        {"transfer_gate_withdraw", {req("gate", T), opt("transferIds", TL)}, true},
    };
    return table;
}

namespace {
std::mutex g_test_specs_mutex;
std::deque<CommandSpec> g_test_specs;
}  // namespace

void add_test_command_spec(CommandSpec spec) {
    std::lock_guard guard(g_test_specs_mutex);
    g_test_specs.push_back(std::move(spec));
}

const CommandSpec* find_command(std::string_view name) {
    {
        std::lock_guard guard(g_test_specs_mutex);
        for (const auto& spec : g_test_specs)
            if (spec.name == name) return &spec;
    }
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> map;
        for (const auto& spec : command_table()) map.emplace(spec.name, &spec);
        for (const auto& spec : internal_command_table()) map.emplace(spec.name, &spec);
        return map;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace quillora
