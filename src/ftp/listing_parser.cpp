/*
 * Reads the lines of LIST and MLSD replies into entries. read_list_line trims a line, has
 * scan_fields split off its first fields and hands them to the DOS or the Unix reader;
 * read_mlsd_entry walks the "fact=value" pieces instead. All of them fill a ListedEntry whose
 * texts are views into the reply line, so it must not outlive that line. parse_list_line and
 * parse_mlsd_entry go on to entry_record, which copies those views into a RemoteFileEntry with its
 * full path. A line that names no usable entry gives false or nullopt, not an error.
 */
#include "ftp/listing_parser.hpp"

#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>

#include "core/text.hpp"

namespace quillora {

namespace {

// Steps over one UTF-8 character at `pos`; tells whether it is Unicode white space.
bool white_space_at(std::string_view text, std::size_t& pos) {
    // The caller makes sure that pos is inside the text. The unsigned cast keeps bytes from 0x80
    // up from comparing as negative numbers, which would take the ASCII branch.
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        ++pos;
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(pos);
    UChar32 cp;
    // U8_NEXT moves i forward even over malformed bytes and then gives a negative cp. Such bytes
    // count as part of a field, and the loops that call this still reach the end of the line.
    U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), cp);
    pos = static_cast<std::size_t>(i);
    return cp >= 0 && is_unicode_space(static_cast<std::uint32_t>(cp));
}

// The first fields of a line, and where the rest after them begins; one pass, no allocation.
struct Fields {
    static constexpr std::size_t kMax = 9;
    std::string_view field[kMax];
    std::size_t count = 0;         // fields seen, at most kMax
    // Set only for fields that have begun; the rest stay uninitialised, so check count before
    // reading an index.
    std::size_t rest_start[kMax];  // offset of field i, for the rest of the line from there
};

// Runs of white space separate fields, and start is npos between them. For "a  bc" the fields are
// "a" and "bc", with rest_start 0 and 3. The scan stops once nine fields are complete, so a long
// name after them is not walked.
Fields scan_fields(std::string_view line) {
    Fields f;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < line.size() && f.count < Fields::kMax) {
        std::size_t here = pos;
        bool space = white_space_at(line, pos);
        if (space && start != std::string_view::npos) {
            f.field[f.count++] = line.substr(start, here - start);
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = here;
            f.rest_start[f.count] = here;
        }
    }
    // A field that runs to the end of the line has no white space to close it in the loop.
    if (start != std::string_view::npos && f.count < Fields::kMax) f.field[f.count++] = line.substr(start);
    return f;
}

// Unsigned decimal: an optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    // std::from_chars does not accept a leading "+", so one is taken off first.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The end check refuses trailing characters, as in "12k"; a number over 64 bits fails through
    // ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Works like parse_size in base 8: "0755" gives 493, and "789" is refused because parsing stops
// before the 8. Nothing is masked here; the caller cuts the value to the bits it wants.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A DOS listing starts with a date such as 01-31-24 or 01/31/2024 and a time such as 10:30AM.
bool is_dos_date(std::string_view field) {
    // The length check comes first because it makes positions 2 and 5 valid to read. The year is
    // then the two or four digits from position 6. A date such as "2024-01-31" has the right
    // length but no separator at position 2, so it is not taken for a DOS date.
    if (field.size() != 8 && field.size() != 10) return false;
    char sep = field[2];
    if ((sep != '-' && sep != '/') || field[5] != sep) return false;
    return all_digits(field.substr(0, 2)) && all_digits(field.substr(3, 2)) && all_digits(field.substr(6));
}

// A DOS size may group its digits with commas: "1,234,567".
std::optional<std::uint64_t> parse_dos_size(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ',') digits += c;
    // The sizes differ only if a comma was dropped, so text is not empty when front and back are
    // read. A comma at either end makes the size unreadable.
    if (digits.size() != text.size() && (text.front() == ',' || text.back() == ',')) return std::nullopt;
    return parse_size(digits);
}

bool is_am_pm(std::string_view field) {
    return field.size() == 2 && (field[0] == 'A' || field[0] == 'a' || field[0] == 'P' || field[0] == 'p') &&
           (field[1] == 'M' || field[1] == 'm');
}

// The caller has checked that there are at least four fields. In "01-31-24 10:30AM <DIR> my docs"
// kind is 2 and the name starts at field 3; with a separate "AM" both move up by one. The name is
// the rest of the line from there, so blanks inside it are kept.
bool read_dos_line(std::string_view line, const Fields& fields, ListedEntry& entry) {
    // Date, time, an "AM"/"PM" of its own on some servers, then "<DIR>" or the size, then the name.
    const std::size_t kind = is_am_pm(fields.field[2]) ? 3 : 2;
    // With a separate "AM" or "PM" five fields are needed; otherwise rest_start for the name would
    // be unset.
    if (fields.count < kind + 2) return false;
    entry = ListedEntry{};
    entry.name = line.substr(fields.rest_start[kind + 1]);
    if (!is_acceptable_entry_name(entry.name)) return false;
    if (fields.field[kind] == "<DIR>") {
        entry.is_dir = true;
        entry.permissions = 0755;
    } else {
        // An unreadable size becomes 0 and the entry is still listed.
        entry.size = parse_dos_size(fields.field[kind]).value_or(0);
        entry.permissions = 0644;
    }
    return true;
}

// The mode must have at least ten characters, as the first is the file type and is skipped.
// "-rwxr-x--x" gives 0751.
std::uint32_t unix_mode_bits(std::string_view mode) {
    // The nine permission letters; s and t count as execute, S and T set nothing.
    static constexpr struct {
        char letter;
        char alternative;
        std::uint32_t bit;
    } letters[9] = {{'r', 'r', 0400}, {'w', 'w', 0200}, {'x', 's', 0100}, {'r', 'r', 040}, {'w', 'w', 020},
                    {'x', 's', 010},  {'r', 'r', 04},   {'w', 'w', 02},   {'x', 't', 01}};
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        char c = mode[i + 1];
        if (c == letters[i].letter || c == letters[i].alternative) bits |= letters[i].bit;
    }
    return bits;
}

bool read_unix_line(std::string_view line, const Fields& fields, ListedEntry& entry) {
    // The ninth field is where the name begins, so requiring it proves that something follows the
    // date.
    if (fields.count < 9) return false;
    std::string_view mode = fields.field[0];
    const bool is_dir = mode.front() == 'd';
    const bool is_link = mode.front() == 'l';
    // The name starts right after the one blank that follows the date: blanks of its own, at
    // its start, are part of it.
    std::size_t name_start = static_cast<std::size_t>(fields.field[7].data() - line.data()) + fields.field[7].size();
    // Called only to move name_start past one white space character, which may be several bytes
    // long. With two blanks after the date, the name keeps the second one.
    white_space_at(line, name_start);
    std::string_view name = line.substr(name_start);
    std::optional<std::string_view> target;
    if (is_link) {
        // The first arrow splits the text: "a -> b" gives the name "a" and the target "b". Without
        // an arrow the entry is still a link, but has no target.
        std::size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) {
            target = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
    }
    if (!is_acceptable_entry_name(name)) return false;
    // Fields 2, 3 and 4 are the owner, group and size. A mode string too short for unix_mode_bits
    // gets a default of 0755 or 0644 instead of being indexed past its end.
    entry = {.name = name,
             .symlink_target = target,
             .owner = fields.field[2],
             .group = fields.field[3],
             .unique_id = {},
             .is_dir = is_dir,
             .is_symlink = is_link,
             .size = parse_size(fields.field[4]).value_or(0),
             .permissions = mode.size() < 10 ? (is_dir ? 0755u : 0644u) : unix_mode_bits(mode)};
    return true;
}

}  // namespace

// Both the LIST and the MLSD readers apply this before accepting an entry. A name with a "/", or
// "." or "..", would make join_entry_path point somewhere other than at a direct child of the
// folder.
bool is_acceptable_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Trailing slashes are dropped so that exactly one joins the parts: "docs//" and "a" give
// "docs/a". An empty folder gives "/a", the same as "/".
std::string join_entry_path(std::string_view folder, std::string_view name) {
    std::string path;
    if (folder != "/") {
        while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
        path = folder;
    }
    path += '/';
    path += name;
    return path;
}

// Gives the line from the start of field n, counted from 0, with its inner blanks kept: "a b  c d"
// with n = 2 gives "c d". A line of n fields or fewer gives nullopt. Unlike scan_fields it has no
// limit of nine.
std::optional<std::string_view> rest_after_fields(std::string_view line, std::size_t n) {
    std::size_t completed = 0;
    bool in_field = false;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t here = pos;
        bool space = white_space_at(line, pos);
        if (space) {
            if (in_field) ++completed;
            in_field = false;
        } else if (!in_field) {
            if (completed == n) return line.substr(here);
            in_field = true;
        }
    }
    return std::nullopt;
}

RemoteFileEntry entry_record(const ListedEntry& entry, std::string_view folder) {
    const auto text = [](std::optional<std::string_view> view) {
        return view ? std::optional<std::string>(*view) : std::nullopt;
    };
    // The dates in the listing are not parsed, so modified is 0 for each record made here.
    return {.name = std::string(entry.name),
            .path = join_entry_path(folder, entry.name),
            .is_dir = entry.is_dir,
            .is_symlink = entry.is_symlink,
            .symlink_target = text(entry.symlink_target),
            .size = entry.size,
            .modified = 0,
            .permissions = entry.permissions,
            .owner = text(entry.owner),
            .group = text(entry.group),
            .unique_id = std::string(entry.unique_id)};
}

bool read_list_line(std::string_view raw_line, ListedEntry& entry) {
    std::string_view line = trim_unicode_space(raw_line);
    if (line.empty()) return false;
    // The block count that heads a Unix listing, such as "total 12", is no entry.
    if (line.size() >= 6 && line.starts_with("total ")) return false;
    Fields fields = scan_fields(line);
    // The date test alone picks the DOS reader; everything else must pass as a Unix line. The
    // count check comes before the call because read_dos_line relies on it.
    if (line.size() > 18 && is_dos_date(fields.field[0]) && fields.count >= 4)
        return read_dos_line(line, fields, entry);
    return read_unix_line(line, fields, entry);
}

std::optional<RemoteFileEntry> parse_list_line(std::string_view line, std::string_view folder) {
    ListedEntry entry;
    if (!read_list_line(line, entry)) return std::nullopt;
    return entry_record(entry, folder);
}

std::optional<RemoteFileEntry> parse_mlsd_entry(std::string_view line, std::string_view folder) {
    ListedEntry entry;
    if (!read_mlsd_entry(line, folder, entry)) return std::nullopt;
    return entry_record(entry, folder);
}

// Only line ends are trimmed, so blanks at either end of a name survive. The entry is written
// once, at the end, so a refused line leaves the caller's entry as it was.
bool read_mlsd_entry(std::string_view line, std::string_view folder, ListedEntry& entry) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The first blank ends the facts, and later blanks belong to the name: "type=file;size=5; a
    // b.txt" names "a b.txt".
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 >= line.size()) return false;
    std::string_view facts = line.substr(0, space);
    std::string_view name = line.substr(space + 1);

    // Servers that answer with full paths: the folder comes off only when a "/" follows it, so
    // "docs2.txt" listed in "docs" keeps its name.
    std::string_view base = folder;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // For the folder "/pub/" base is "/pub", and "/pub/a.txt" becomes "a.txt". For "/" base is
    // empty, so "/a.txt" loses just its slash.
    if (name.starts_with(base) && name.substr(base.size()).starts_with('/')) {
        std::string_view rest = name.substr(base.size());
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        // A name that is the folder itself leaves nothing here; it keeps its slash and is refused
        // by the check below.
        if (!rest.empty()) name = rest;
    }
    if (!is_acceptable_entry_name(name)) return false;

    bool has_type = false, is_dir = false, is_link = false;
    std::optional<std::string_view> target, owner, group;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> mode;
    std::string_view unique_id;
    while (!facts.empty()) {
        std::size_t cut = facts.find(';');
        std::string_view piece = facts.substr(0, cut);
        facts = cut == std::string_view::npos ? std::string_view() : facts.substr(cut + 1);
        std::size_t eq = piece.find('=');
        // The ";" that ends a piece may leave an empty one, and pieces without "=" carry no fact;
        // both are passed over.
        if (piece.empty() || eq == std::string_view::npos) continue;
        std::string fact = ascii_lower(trim_unicode_space(piece.substr(0, eq)));
        std::string_view value = piece.substr(eq + 1);
        std::string_view trimmed = trim_unicode_space(value);
        if (fact == "type") {
            std::string kind = ascii_lower(trimmed);
            if (kind == "dir") {
                is_dir = true;
            } else if (kind == "file") {
                is_dir = false;
            } else if (kind == "cdir" || kind == "pdir") {
                // These stand for the listed folder itself and its parent, not for entries in it.
                return false;
            } else if (kind.find("slink") != std::string::npos || kind.find("symlink") != std::string::npos) {
                is_dir = false;
                is_link = true;
                // "type=OS.unix=slink:/srv/Data" has the target "/srv/Data". It is cut from value,
                // not from kind, because kind has been lowercased.
                std::size_t colon = value.find(':');
                target = colon == std::string_view::npos || colon + 1 == value.size()
                             ? std::nullopt
                             : std::optional<std::string_view>(value.substr(colon + 1));
            } else {
                return false;
            }
            has_type = true;
        } else if (fact == "size" || fact == "sizd") {
            // An unreadable number leaves the size as it was, so it cannot undo one read earlier.
            if (auto v = parse_size(trimmed)) size = v;
        } else if (fact == "unique") {
            unique_id = trimmed;
        } else if (fact == "unix.mode") {
            // The mask drops file type bits: "0100644" becomes 0644.
            if (auto v = parse_octal_mode(trimmed)) mode = *v & 07777;
        } else if (fact == "unix.owner" || fact == "unix.uid") {
            // The first of these facts fills an empty owner, while unix.ownername below overwrites
            // it. A name thus wins over an id whichever comes first; the group works the same way.
            if (!owner) owner = trimmed;
        } else if (fact == "unix.group" || fact == "unix.gid") {
            if (!group) group = trimmed;
        } else if (fact == "unix.ownername") {
            owner = trimmed;
        } else if (fact == "unix.groupname") {
            group = trimmed;
        }
    }
    // Without a type fact a file cannot be told from a folder, so the line is refused.
    if (!has_type) return false;

    entry = {.name = name,
             .symlink_target = target,
             .owner = owner,
             .group = group,
             .unique_id = unique_id,
             .is_dir = is_dir,
             .is_symlink = is_link,
             .size = is_dir ? 0 : size.value_or(0),
             .permissions = mode.value_or(is_dir ? 0755u : 0644u)};
    return true;
}

std::optional<std::string> mlst_unique_fact(std::string_view reply_text) {
    // The fact line of a 250 reply to MLST starts with a blank: " type=dir;unique=801g2; /path".
    for (std::string_view text = reply_text; !text.empty();) {
        const std::size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        if (!line.starts_with(' ')) continue;
        line.remove_prefix(1);
        // Cutting at the next blank keeps the path out of the search, so a file name containing
        // "unique=" is not read as a fact.
        std::string_view facts = line.substr(0, line.find(' '));
        while (!facts.empty()) {
            const std::size_t end = facts.find(';');
            std::string_view piece = facts.substr(0, end);
            facts = end == std::string_view::npos ? std::string_view() : facts.substr(end + 1);
            const std::size_t eq = piece.find('=');
            // An empty value does not count, and the search goes on to the next piece or line.
            if (eq != std::string_view::npos && ascii_lower(piece.substr(0, eq)) == "unique" && eq + 1 < piece.size())
                return std::string(piece.substr(eq + 1));
        }
    }
    return std::nullopt;
}

}  // namespace quillora
