/*
 * Packs and unpacks local archives by building a bsdtar command line and running it. Extraction
 * passes the target folder with "-C"; compression instead hands the parent folder to the process
 * spec, so item names can stay relative to it. The ending of the archive's name picks the packing
 * options, while extraction gives no format at all. Both commands finish in run_archiver, which
 * turns the outcome of the process into either the success text or a failure text. Paths are
 * resolved and checked before the process starts, so a bad path ends the command without running
 * it.
 */
#include "local/archive.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "local/fs_util.hpp"
#include "platform/process.hpp"

namespace quillora::local {
namespace {

constexpr const char* kArchiver = "bsdtar";

// A file operand bsdtar would read otherwise: "-" as standard input or output, and in the list of
// items, even after "--", "-C<folder>" as a change of folder and "@<archive>" as another archive's
// entries.
std::string file_operand(const std::string& name) {
    // The "./" leaves the operand naming the same file in the working folder but hides its first
    // character: "-Cetc" becomes "./-Cetc". Absolute paths start with "/" and pass unchanged.
    return name.starts_with('-') || name.starts_with('@') ? "./" + name : name;
}

// bsdtar's own complaint, or nothing when it said nothing.
Result<std::string> run_archiver(platform::ProcessSpec spec, std::string_view failure_prefix, std::string success) {
    auto ran = platform::run_process(spec);
    if (!ran) return fail(fmt::format("Failed to run tar command: {}", ran.error()));
    if (ran->succeeded()) return success;
    // The error output can hold bytes that are not UTF-8, such as raw file names, so it is
    // sanitized before it is trimmed and put in the message.
    return fail(fmt::format("{}: {}", failure_prefix, trim_unicode_space(sanitize_utf8(ran->err))));
}

}  // namespace

ArchiveKind archive_kind(std::string_view name) {
    const std::string lower = unicode_lower(name);
    auto ends = [&lower](std::string_view a, std::string_view b = {}) {
        // The test for an empty `b` is needed because every string ends with the empty string;
        // without it, a call with one ending would match any name.
        return lower.ends_with(a) || (!b.empty() && lower.ends_with(b));
    };
    if (ends(".zip")) return ArchiveKind::Zip;
    if (ends(".tar.gz", ".tgz")) return ArchiveKind::Gzip;
    if (ends(".tar.bz2", ".tbz2")) return ArchiveKind::Bzip2;
    if (ends(".tar.xz", ".txz")) return ArchiveKind::Xz;
    if (ends(".7z")) return ArchiveKind::SevenZip;
    return ArchiveKind::Plain;
}

std::vector<std::string> compress_mode_options(std::string_view archive_name) {
    switch (archive_kind(archive_name)) {
        case ArchiveKind::Gzip: return {"-czf"};
        case ArchiveKind::Bzip2: return {"-cjf"};
        case ArchiveKind::Xz: return {"-cJf"};
        case ArchiveKind::Zip: return {"--format=zip", "-cf"};
        // Covers SevenZip as well as Plain, so "a.7z" is packed with the same option as "a.tar".
        default: return {"-cf"};
    }
}

Result<std::string> extract_local_archive(const std::string& archive_path,
                                          const std::optional<std::string>& target_dir) {
    auto resolved = resolve_local_path(archive_path);
    if (!resolved) return fail(resolved.error());
    const fs::path archive = std::move(*resolved);
    const bool has_target = target_dir && !trim_unicode_space(*target_dir).empty();
    // A target of only spaces counts as absent, so "/home/u/a.zip" then unpacks into "/home/u".
    const fs::path target = has_target ? normalize_local_path(*target_dir) : parent_folder(archive);
    if (!stat_follow(archive)) return fail(fmt::format("Archive file not found: {}", to_display_path(archive)));
    if (auto made = create_folder_with_parents(target); !made)
        return fail(fmt::format("Failed to create target directory: {}", os_error_text(made.error())));
    platform::ProcessSpec spec{{kArchiver, "-xf", file_operand(archive.string()), "-C", target.string()}, std::nullopt};
    return run_archiver(std::move(spec), "Local extraction failed", "Archive extracted successfully");
}

Result<std::string> compress_local_archive(const std::string& parent_dir, const std::vector<std::string>& items,
                                           const std::string& archive_name) {
    if (items.empty()) return fail("No items selected for compression");
    auto resolved = resolve_local_path(parent_dir);
    if (!resolved) return fail(resolved.error());
    const fs::path parent = std::move(*resolved);
    if (!stat_follow(parent)) return fail(fmt::format("Directory not found: {}", to_display_path(parent)));
    platform::ProcessSpec spec{{kArchiver}, parent};
    for (auto& option : compress_mode_options(archive_name)) spec.argv.push_back(std::move(option));
    // The options end in "f", which takes the next argument as the archive's name, so nothing may
    // come between them. The "--" then ends the options before the items.
    spec.argv.insert(spec.argv.end(), {file_operand(archive_name), "--"});
    // Items are names in the parent folder as written; a shown name goes to the archiver as the
    // real name it stands for.
    const std::string prefix = parent.native().ends_with('/') ? parent.native() : parent.native() + '/';
    for (const auto& item : items) {
        if (!has_shown_replacement(item)) {
            spec.argv.push_back(file_operand(item));
            continue;
        }
        // An absolute item is resolved as it stands; a relative one needs the prefix to be found
        // on disk.
        const bool relative = !item.starts_with('/');
        auto real = resolve_local_path(relative ? prefix + item : item);
        if (!real) return fail(real.error());
        const std::string& text = real->native();
        // The prefix is cut off again so that the archive stores a relative name: with parent
        // "/home/u" the prefix has 8 characters, and "/home/u/x" goes in as "x". A path that
        // resolved to somewhere outside the prefix is passed whole.
        spec.argv.push_back(file_operand(relative && text.starts_with(prefix) ? text.substr(prefix.size()) : text));
    }
    return run_archiver(std::move(spec), "Local compression failed",
                        fmt::format("Archive '{}' created successfully", archive_name));
}

}  // namespace quillora::local
