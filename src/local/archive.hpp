// Local archives, packed and unpacked by bsdtar: it reads and writes zip as well as tar, and it
// refuses members with "..", strips a leading "/" and never writes through a link it extracted.
// Each function blocks until bsdtar has ended: the commands run it on the blocking pool.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quillora::local {

// What an archive's name says it is, by its lower-cased ending: .zip; .tar.gz or .tgz; .tar.bz2 or
// .tbz2; .tar.xz or .txz; .7z; anything else is a plain tar.
enum class ArchiveKind { Zip, Gzip, Bzip2, Xz, SevenZip, Plain };
ArchiveKind archive_kind(std::string_view name);

// The options that pack an archive of this name locally, before its name ("-cf" for a plain tar
// and for .7z). A zip names its format: bsdtar's "-a" reads only a lower-case ".zip" as one.
std::vector<std::string> compress_mode_options(std::string_view archive_name);

// Unpacks into `target_dir`, or the archive's own folder when that is absent or blank; the target
// and its missing parents are made first. Answers the success text.
Result<std::string> extract_local_archive(const std::string& archive_path,
                                          const std::optional<std::string>& target_dir);

// Packs `items` of `parent_dir` (names as given, relative to that folder) into `archive_name`.
Result<std::string> compress_local_archive(const std::string& parent_dir, const std::vector<std::string>& items,
                                           const std::string& archive_name);

}  // namespace quillora::local
