// Listing lines of FTP servers (MLSD facts, Unix and DOS style LIST lines) as remote entries.
// Pure functions: a line they do not accept gives no entry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/listing.hpp"

namespace quillora {

// One line's entry, its texts viewing the line: a listing of millions of lines is read without a
// record or an allocation per line. `modified` is never read from a line.
struct ListedEntry {
    std::string_view name;
    std::optional<std::string_view> symlink_target;
    std::optional<std::string_view> owner;
    std::optional<std::string_view> group;
    std::string_view unique_id;  // empty when the server names none
    bool is_dir = false;
    bool is_symlink = false;
    std::uint64_t size = 0;
    std::uint32_t permissions = 0;
};

// True when the line is an entry, put in `entry`; `folder` takes a full path off an MLSD name.
bool read_list_line(std::string_view line, ListedEntry& entry);
bool read_mlsd_entry(std::string_view line, std::string_view folder, ListedEntry& entry);

// The record of an entry listed in `folder`.
RemoteFileEntry entry_record(const ListedEntry& entry, std::string_view folder);

std::optional<RemoteFileEntry> parse_list_line(std::string_view line, std::string_view folder);
std::optional<RemoteFileEntry> parse_mlsd_entry(std::string_view line, std::string_view folder);

// The unique fact of a reply to MLST (its text, code prefixes taken off), if it names one.
std::optional<std::string> mlst_unique_fact(std::string_view reply_text);

// The part of `line` from its field n+1 on (fields are runs of non-white space), inner white
// space kept; nothing when the line has n fields or fewer.
std::optional<std::string_view> rest_after_fields(std::string_view line, std::size_t n);

// A name a listing may hand on: one path segment, so that joined to a local folder it can never
// lead elsewhere. Entries with other names are dropped.
bool is_acceptable_entry_name(std::string_view name);

// "/" and the name in the root (or an empty folder), else the folder without trailing "/".
std::string join_entry_path(std::string_view folder, std::string_view name);

}  // namespace quillora
