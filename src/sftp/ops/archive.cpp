/*
 * Packs and unpacks archives on the server by building one shell line and running it over SSH. The
 * builders pick the tool from the archive's name and quote the paths; run_archive_command then
 * runs the line under a time limit and turns its outcome into a success or failure text. Each line
 * sends error output to standard output, so the tools' own messages can end up in the failure
 * text.
 */
#include "sftp/ops/archive.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "local/archive.hpp"
#include "core/remote_paths.hpp"
#include "ssh/exec.hpp"
#include "ssh/shell_quote.hpp"

namespace quillora {
namespace {

using local::ArchiveKind;

// The result is already quoted, so the templates below insert it bare.
std::string operand(std::string_view path) { return shell_quote(command_operand(path)); }

// The single quotes belong to the text: they make the shell hand the script to "-c" as one
// argument. The archive follows as argv[1] and the target folder as argv[2].
constexpr std::string_view kPythonUnzip = "'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])'";

// failed is a format string and must keep exactly one placeholder, for the server's output; the
// other texts are used as they stand.
struct Texts {
    std::string_view action;
    std::string_view timed_out;
    std::string_view failed;
    std::string_view failed_silently;
};

constexpr Texts kExtraction{"Archive extraction", "Archive extraction timed out after 5 minutes",
                            "Archive extraction failed: {}",
                            "Archive extraction failed on remote server (check file format and permissions)"};
constexpr Texts kCompression{"Archive compression", "Archive compression timed out after 5 minutes",
                             "Archive compression failed: {}",
                             "Archive compression failed on remote server (check permissions and disk space)"};

// The order of the checks matters: the timeout and the refusal are told apart before the output is
// looked at, so partial output cannot hide them.
awaitable<Result<std::string>> run_archive_command(const SshSession& ssh, std::string command, const Texts& texts,
                                                   std::string success) {
    auto result = co_await exec_remote(ssh, std::move(command), remote_archive_timings().command_limit);
    if (!result) co_return fail(result.error());
    // Only a normal exit with status 0 is a success; every other outcome falls through to a
    // failure.
    if (const auto* exited = std::get_if<ExecExited>(&result->outcome); exited && exited->status == 0)
        co_return success;
    if (std::holds_alternative<ExecTimedOut>(result->outcome)) co_return fail(std::string(texts.timed_out));
    // An account that runs no commands: saying so beats guessing at the archive.
    if (result->refused) co_return fail(needs_command_text(texts.action));
    std::string_view output = trim_unicode_space(result->output);
    if (output.empty()) co_return fail(std::string(texts.failed_silently));
    co_return fail(fmt::format(fmt::runtime(texts.failed), output));
}

}  // namespace

// One shared, changeable instance, read anew for each command. The default of 300,000 ms matches
// the "5 minutes" written out in the timeout texts, which do not follow a changed limit.
RemoteArchiveTimings& remote_archive_timings() {
    static RemoteArchiveTimings timings;
    return timings;
}

// "/srv/a.zip" gives "/srv" and "a.zip" gives ".".
std::string archive_folder(std::string_view archive_path) {
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    std::string_view path = archive_path;
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    std::size_t last = path.find_last_of("/\\");
    if (last == std::string_view::npos) return ".";
    std::string_view folder = path.substr(0, last);
    while (!folder.empty() && is_separator(folder.back())) folder.remove_suffix(1);
    // For "/a.zip" the last separator is at 0 and nothing stands before it, so the separator
    // itself is the folder.
    if (folder.empty()) return std::string(1, path[last]);
    return std::string(folder);
}

// A missing or blank target means the archive's own folder. The target is created first, and "&&"
// keeps the tools from running if that fails.
std::string remote_extract_command(std::string_view archive_path, const std::optional<std::string>& target_dir) {
    const std::string_view archive = trim_unicode_space(archive_path);
    std::string target;
    if (target_dir) target = trim_unicode_space(*target_dir);
    if (target.empty()) target = archive_folder(archive);
    const std::string t = operand(target);
    const std::string a = operand(archive);
    switch (local::archive_kind(archive)) {
        case ArchiveKind::Zip:
            // The parentheses group the fallbacks behind mkdir. The first tool to succeed ends the
            // chain with status 0; if all fail, the output holds the messages of each attempt.
            return fmt::format(
                "mkdir -p -- {0} && (unzip -q -o {1} -d {0} 2>&1 || tar -xf {1} -C {0} 2>&1 || "
                "python3 -c {2} {1} {0} 2>&1 || python -c {2} {1} {0} 2>&1)",
                t, a, kPythonUnzip);
        case ArchiveKind::Gzip: return fmt::format("mkdir -p -- {0} && tar -xzf {1} -C {0} 2>&1", t, a);
        case ArchiveKind::Bzip2: return fmt::format("mkdir -p -- {0} && tar -xjf {1} -C {0} 2>&1", t, a);
        case ArchiveKind::Xz: return fmt::format("mkdir -p -- {0} && tar -xJf {1} -C {0} 2>&1", t, a);
        case ArchiveKind::SevenZip:
            // 7-Zip wants the folder attached to "-o" without a space; the shell joins the quoted
            // path to it.
            return fmt::format("mkdir -p -- {0} && (7z x -y -o{0} -- {1} 2>&1 || 7za x -y -o{0} -- {1} 2>&1)", t, a);
        case ArchiveKind::Plain: break;
    }
    // Names with no recognised compression end here; no compression flag is given to tar.
    return fmt::format("mkdir -p -- {0} && tar -xf {1} -C {0} 2>&1", t, a);
}

// The line changes into the parent folder first, so relative item names are stored without that
// folder's path and a relative archive name lands beside the items.
std::string remote_compress_command(std::string_view parent_dir, std::span<const std::string> items,
                                    std::string_view archive_name) {
    std::string_view folder = trim_unicode_space(parent_dir);
    if (folder.empty()) folder = ".";
    const std::string_view name = trim_unicode_space(archive_name);
    std::vector<std::string> operands;
    operands.reserve(items.size());
    for (const auto& item : items) operands.push_back(command_operand(item));
    const std::string f = operand(folder);
    const std::string n = operand(name);
    const std::string list = shell_quote_paths(operands);
    // The chained form is needed for zip alone, where the tool may be absent; the other kinds rely
    // on tar.
    switch (local::archive_kind(archive_name)) {
        case ArchiveKind::Zip:
            // Never "tar -a": GNU tar writes a plain tar under the .zip name and succeeds (and
            // bsdtar does the same for an upper-case ".ZIP").
            return fmt::format(
                "cd -- {0} && (zip -r -q {1} -- {2} 2>&1 || python3 -m zipfile -c {1} {2} 2>&1 || "
                "bsdtar --format=zip -cf {1} -- {2} 2>&1)",
                f, n, list);
        case ArchiveKind::Gzip: return fmt::format("cd -- {} && tar -czf {} -- {} 2>&1", f, n, list);
        case ArchiveKind::Bzip2: return fmt::format("cd -- {} && tar -cjf {} -- {} 2>&1", f, n, list);
        case ArchiveKind::Xz: return fmt::format("cd -- {} && tar -cJf {} -- {} 2>&1", f, n, list);
        default: break;  // .7z included: there is no 7z packing
    }
    return fmt::format("cd -- {} && tar -cf {} -- {} 2>&1", f, n, list);
}

awaitable<Result<std::string>> extract_remote_archive(const SshSession& ssh, std::string archive_path,
                                                      std::optional<std::string> target_dir) {
    std::string command = remote_extract_command(archive_path, target_dir);
    co_return co_await run_archive_command(ssh, std::move(command), kExtraction, "Archive extracted successfully");
}

awaitable<Result<std::string>> compress_remote_archive(const SshSession& ssh, std::string parent_dir,
                                                       std::vector<std::string> items, std::string archive_name) {
    // Refused before any command is sent, as there would be nothing to pack.
    if (items.empty()) co_return fail("No items selected for compression");
    std::string command = remote_compress_command(parent_dir, items, archive_name);
    // Built ahead of the run because the text is handed over with the command and returned only on
    // success.
    std::string success = fmt::format("Archive '{}' created successfully", archive_name);
    co_return co_await run_archive_command(ssh, std::move(command), kCompression, std::move(success));
}

}  // namespace quillora
