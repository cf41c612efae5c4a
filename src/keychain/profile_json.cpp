// The profile list's own JSON reader and writer. The reader is hand-written so that it can refuse
// repeated keys and say where reading stopped; the writer gives the file's exact bytes.
#include <fmt/format.h>

#include <array>
#include <bitset>
#include <charconv>
#include <limits>

#include "core/json.hpp"
#include "core/text.hpp"
#include "keychain/profile.hpp"

namespace quillora::keychain {
namespace {

// skip_value calls itself once per nesting level, so this bound turns deeply nested input into an
// error instead of letting it exhaust the call stack.
constexpr int kMaxDepth = 128;

// Thrown by raise and caught in run_reader, which lets the parsing methods return plain values and
// still stop from any nesting level.
struct ReadError {
    std::string message;
    std::size_t at;  // byte offset where reading stopped
};

// The values double as indexes into kFieldNames and into the seen bitset of record, so the order
// here must match the name table. count stays last because it gives both of them their size.
enum class Field {
    id,
    name,
    group,
    protocol,
    host,
    port,
    username,
    auth_type,
    key_path,
    has_saved_secret,
    default_remote_path,
    allow_invalid_certs,
    created_at,
    count
};

// A name left off the end would still compile and leave an empty entry. A new field needs its
// place here, in Field, in the switch of record and in write_profile_list.
constexpr std::array<std::string_view, static_cast<std::size_t>(Field::count)> kFieldNames = {"id",
                                                                                              "name",
                                                                                              "group",
                                                                                              "protocol",
                                                                                              "host",
                                                                                              "port",
                                                                                              "username",
                                                                                              "auth_type",
                                                                                              "key_path",
                                                                                              "has_saved_secret",
                                                                                              "default_remote_path",
                                                                                              "allow_invalid_certs",
                                                                                              "created_at"};

int field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        if (kFieldNames[i] == key) return static_cast<int>(i);
    return -1;
}

// text is a view into the reader's input, kept so that error messages quote the number as it was
// written. magnitude leaves out the sign and has a meaning only when integer is true.
struct Number {
    std::string_view text;
    bool integer = false;  // no fraction, no exponent, and fits in 64 bits
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// A recursive-descent parser around one cursor, i_. A value method starts with the cursor on the
// first byte of its value and leaves it just past the last, except that describe leaves arrays and
// objects unread. list and single are the entry points, and a Reader serves one call of either,
// since the cursor is not rewound.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    ProfileList list() {
        ws();
        // Empty input gives the EOF message passed here, while a top-level object gives "invalid
        // type: map, expected a sequence".
        if (peek() != '[') wrong_type("a sequence", "EOF while parsing a value");
        ++i_;
        ProfileList out;
        ws();
        if (peek() == ']') {
            ++i_;
        } else {
            for (;;) {
                out.push_back(record(1));
                ws();
                int c = peek();
                if (c == ',') {
                    ++i_;
                    ws();
                    // Caught here because record would otherwise meet the bracket and report
                    // "expected value".
                    if (peek() == ']') raise("trailing comma");
                } else if (c == ']') {
                    ++i_;
                    break;
                } else if (c < 0) {
                    raise("EOF while parsing a list");
                } else {
                    raise("expected `,` or `]`");
                }
            }
        }
        end();
        return out;
    }

    // Depth 0 because no array encloses the record; list passes 1 to account for its own brackets.
    SavedConnectionProfile single() {
        SavedConnectionProfile p = record(0);
        end();
        return p;
    }

private:
    // The position is taken from i_, so a caller must have the cursor on the place to report
    // before it raises.
    [[noreturn]] void raise(std::string message) { throw ReadError{std::move(message), i_}; }

    // The cast keeps byte 0xFF at 255. Taken as a signed char it would be -1 and pass for the end
    // of the text.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    void end() {
        ws();
        if (i_ < s_.size()) raise("trailing characters");
    }

    void literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) {
            // Stop at the first byte that differs, or at the end of the text.
            std::size_t k = 0;
            while (i_ + k < s_.size() && k < word.size() && s_[i_ + k] == word[k]) ++k;
            // For "nulx" the cursor moves three bytes and the error points at the x; for "nul" it
            // reaches the end of the text and the EOF message is used.
            i_ += k;
            raise(i_ >= s_.size() ? "EOF while parsing a value" : "expected ident");
        }
        i_ += word.size();
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Starts on the first digit after the "u" and stops on the first byte that is not a hex digit.
    // Four digits give at most 0xFFFF, so higher code points need the surrogate pair handling in
    // string.
    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) raise("EOF while parsing a string");
            int d = hex_digit(s_[i_]);
            if (d < 0) raise("invalid escape");
            v = v * 16 + static_cast<unsigned>(d);
            ++i_;
        }
        return v;
    }

    // At the opening quote.
    std::string string() {
        ++i_;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) raise("EOF while parsing a string");
            // Unsigned, so that the bytes of multi-byte UTF-8 characters, 0x80 and up, are not
            // negative and do not fall under the control character test below. They are copied
            // through as they stand.
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) raise("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= s_.size()) raise("EOF while parsing a string");
            char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    // Half of a surrogate pair is not a character and has no valid UTF-8 form, so
                    // a trailing half that comes first is refused, and a leading half must be
                    // followed at once by its partner.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) raise("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(i_, 2) != "\\u") raise("lone leading surrogate in hex escape");
                        i_ += 2;
                        unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) raise("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                // The cursor is already past the escape letter; stepping back makes the error
                // point at it.
                default: --i_; raise("invalid escape");
            }
        }
    }

    static bool is_digit(int c) { return c >= '0' && c <= '9'; }

    // At '-' or a digit.
    Number number() {
        std::size_t start = i_;
        Number n;
        if (peek() == '-') {
            n.negative = true;
            ++i_;
        }
        if (!is_digit(peek())) raise(peek() < 0 ? "EOF while parsing a value" : "invalid number");
        if (peek() == '0') {
            ++i_;
            // JSON allows no leading zeros: 022 stops at its second digit, while 0 and 0.5 pass.
            if (is_digit(peek())) raise("invalid number");
        } else {
            while (is_digit(peek())) ++i_;
        }
        bool integer = true;
        if (peek() == '.') {
            integer = false;
            ++i_;
            if (!is_digit(peek())) raise(peek() < 0 ? "EOF while parsing a value" : "invalid number");
            while (is_digit(peek())) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!is_digit(peek())) raise(peek() < 0 ? "EOF while parsing a value" : "invalid number");
            while (is_digit(peek())) ++i_;
        }
        n.text = s_.substr(start, i_ - start);
        if (integer) {
            // The minus is cut off because from_chars does not accept one for an unsigned type.
            // When the digits overflow, it reports an error and leaves magnitude at 0.
            std::string_view digits = n.text.substr(n.negative ? 1 : 0);
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
            // Past 64 bits, or below the smallest signed value, a JSON reader sees a floating point.
            bool fits = ec == std::errc() &&
                        (!n.negative ||
                         n.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1);
            // 18446744073709551615 and -9223372036854775808 still count as integers. One step
            // further out on either side, the number is reported as a floating point.
            n.integer = fits;
        }
        return n;
    }

    // The reader's wording for the value that stands here, consuming scalars.
    std::string describe(std::string_view eof_message) {
        // Scalars are read to their end, so a malformed one raises its own syntax error before any
        // type error, and a type error is placed just after the value. For an array or object the
        // cursor stays on the opening bracket.
        int c = peek();
        if (c < 0) raise(std::string(eof_message));
        if (c == '"') return fmt::format("string \"{}\"", string());
        if (c == '-' || is_digit(c)) {
            Number n = number();
            if (!n.integer) return fmt::format("floating point `{}`", n.text);
            return fmt::format("integer `{}`", n.text);
        }
        if (c == 't') {
            literal("true");
            return "boolean `true`";
        }
        if (c == 'f') {
            literal("false");
            return "boolean `false`";
        }
        if (c == 'n') {
            literal("null");
            return "null";
        }
        if (c == '[') return "sequence";
        if (c == '{') return "map";
        raise("expected value");
    }

    [[noreturn]] void wrong_type(std::string_view expected,
                                 std::string_view eof_message = "EOF while parsing a value") {
        // Must run before the raise below, as it moves the cursor that raise records. A port given
        // as "22" in quotes ends as: invalid type: string "22", expected u16.
        std::string what = describe(eof_message);
        raise(fmt::format("invalid type: {}, expected {}", what, expected));
    }

    std::string text_field() {
        if (peek() != '"') wrong_type("a string");
        return string();
    }

    std::optional<std::string> optional_text_field() {
        // No other JSON value starts with n, so one byte decides. A null and an absent key both
        // leave the field empty, while "" is kept as an empty string.
        if (peek() == 'n') {
            literal("null");
            return std::nullopt;
        }
        return text_field();
    }

    bool bool_field() {
        if (peek() == 't') {
            literal("true");
            return true;
        }
        if (peek() == 'f') {
            literal("false");
            return false;
        }
        wrong_type("a boolean");
    }

    // Separates three refusals: a value that is no number, a number that is not an integer, and an
    // integer out of range. For a port, 22.0 is refused as a floating point and 65536 as an
    // invalid value.
    std::uint64_t unsigned_field(std::uint64_t max, std::string_view type_name) {
        int c = peek();
        if (c != '-' && !is_digit(c)) wrong_type(type_name);
        Number n = number();
        if (!n.integer) raise(fmt::format("invalid type: floating point `{}`, expected {}", n.text, type_name));
        // -0 passes as zero; any other negative integer is refused. The upper bound is what makes
        // the narrowing cast for port in record lossless.
        if ((n.negative && n.magnitude != 0) || n.magnitude > max)
            raise(fmt::format("invalid value: integer `{}`, expected {}", n.text, type_name));
        return n.magnitude;
    }

    // Discards the value of an unknown key but still checks its syntax, so a broken value under
    // such a key refuses the whole text. Repeated keys inside it are accepted, because nothing
    // here records them.
    void skip_value(int depth) {
        // Tested before the value is looked at, so a scalar directly inside the deepest permitted
        // array or object is refused as well.
        if (depth > kMaxDepth) raise("recursion limit exceeded");
        int c = peek();
        if (c == '[') {
            ++i_;
            ws();
            if (peek() == ']') {
                ++i_;
                return;
            }
            for (;;) {
                ws();
                skip_value(depth + 1);
                ws();
                c = peek();
                if (c == ',') {
                    ++i_;
                    ws();
                    if (peek() == ']') raise("trailing comma");
                } else if (c == ']') {
                    ++i_;
                    return;
                } else {
                    raise(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
                }
            }
        }
        if (c == '{') {
            ++i_;
            ws();
            if (peek() == '}') {
                ++i_;
                return;
            }
            for (;;) {
                ws();
                if (peek() != '"') raise(peek() < 0 ? "EOF while parsing an object" : "key must be a string");
                string();
                colon();
                skip_value(depth + 1);
                if (object_continues()) continue;
                return;
            }
        }
        // Called for its side effect of consuming the scalar; the wording is dropped. Arrays and
        // objects have returned above, which matters because describe would not move past them.
        describe("EOF while parsing a value");
    }

    // Skips whitespace on both sides of the colon, since the value methods called next look at the
    // current byte without skipping any.
    void colon() {
        ws();
        if (peek() != ':') raise(peek() < 0 ? "EOF while parsing an object" : "expected `:`");
        ++i_;
        ws();
    }

    // After a member: true at ",", false at the closing brace.
    bool object_continues() {
        ws();
        int c = peek();
        if (c == ',') {
            ++i_;
            ws();
            // Without this test the next round of the member loop would meet the brace and report
            // "key must be a string".
            if (peek() == '}') raise("trailing comma");
            return true;
        }
        if (c == '}') {
            ++i_;
            return false;
        }
        raise(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
    }

    // Members may come in any order. Each known key is marked in seen and read by the method for
    // its type, and an absent optional key leaves the default from the struct, such as port 22 or
    // protocol "sftp".
    SavedConnectionProfile record(int depth) {
        ws();
        if (peek() != '{') wrong_type("struct SavedConnectionProfile");
        if (depth + 1 > kMaxDepth) raise("recursion limit exceeded");
        ++i_;
        SavedConnectionProfile p;
        std::bitset<static_cast<std::size_t>(Field::count)> seen;
        ws();
        if (peek() == '}') {
            ++i_;
        } else {
            for (;;) {
                ws();
                if (peek() != '"') raise(peek() < 0 ? "EOF while parsing an object" : "key must be a string");
                std::string key = string();
                int index = field_index(key);
                // Checked before the value is read, so the error points just past the repeated
                // key, and even an identical second value is refused. Unknown keys have no bit in
                // seen and may repeat.
                if (index >= 0) {
                    if (seen[static_cast<std::size_t>(index)]) raise(fmt::format("duplicate field `{}`", key));
                    seen.set(static_cast<std::size_t>(index));
                }
                colon();
                // An unknown key arrives as -1, which matches no enumerator and falls to the
                // default case.
                switch (static_cast<Field>(index)) {
                    case Field::id: p.id = text_field(); break;
                    case Field::name: p.name = text_field(); break;
                    case Field::group: p.group = optional_text_field(); break;
                    case Field::protocol: p.protocol = text_field(); break;
                    case Field::host: p.host = text_field(); break;
                    case Field::port:
                        p.port = static_cast<std::uint16_t>(
                            unsigned_field(std::numeric_limits<std::uint16_t>::max(), "u16"));
                        break;
                    case Field::username: p.username = text_field(); break;
                    case Field::auth_type: p.auth_type = text_field(); break;
                    case Field::key_path: p.key_path = optional_text_field(); break;
                    case Field::has_saved_secret: p.has_saved_secret = bool_field(); break;
                    case Field::default_remote_path: p.default_remote_path = optional_text_field(); break;
                    case Field::allow_invalid_certs: p.allow_invalid_certs = bool_field(); break;
                    case Field::created_at:
                        p.created_at = unsigned_field(std::numeric_limits<std::uint64_t>::max(), "u64");
                        break;
                    default: skip_value(depth + 1); break;
                }
                if (!object_continues()) break;
            }
        }
        // Runs after the closing brace, so that is where the error points. When several are
        // missing, the first in this order is reported. Presence is all that is tested: an empty
        // id or host passes here.
        for (Field required : {Field::id, Field::host, Field::username})
            if (!seen[static_cast<std::size_t>(required)])
                raise(missing_field_message(kFieldNames[static_cast<std::size_t>(required)]));
        return p;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

std::string with_place(const ReadError& e, std::string_view text, bool with_position) {
    if (!with_position) return e.message;
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < e.at && k < text.size(); ++k)
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    return fmt::format("{} at line {} column {}", e.message, line, e.at - line_start + 1);
}

// The one place where ReadError becomes a failed Result. The reader holds only a view, so text
// must stay alive for the whole call; it is needed again afterwards to work out the line.
template <class Fn>
auto run_reader(std::string_view text, bool with_position, Fn fn) -> Result<decltype(fn(std::declval<Reader&>()))> {
    Reader reader(text);
    try {
        return fn(reader);
    } catch (const ReadError& e) {
        return fail(with_place(e, text, with_position));
    }
}

// An absent value is written as null rather than left out, and stays distinct from an empty
// string, which is written as "".
std::string json_optional(const std::optional<std::string>& s) { return s ? json_quoted(*s) : "null"; }
std::string boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<ProfileList> read_profile_list(std::string_view text, bool with_position) {
    return run_reader(text, with_position, [](Reader& r) { return r.list(); });
}

Result<SavedConnectionProfile> read_profile(std::string_view text, bool with_position) {
    return run_reader(text, with_position, [](Reader& r) { return r.single(); });
}

// Going back through text puts the argument under the very same reader. Positions are left out
// because they would refer to this serialized text, which the caller has never seen.
Result<ProfileList> read_profile_list_value(const json::value& value) {
    return read_profile_list(json::serialize(value), false);
}

Result<SavedConnectionProfile> read_profile_value(const json::value& value) {
    return read_profile(json::serialize(value), false);
}

std::string write_profile_list(const ProfileList& profiles) {
    if (profiles.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t k = 0; k < profiles.size(); ++k) {
        const SavedConnectionProfile& p = profiles[k];
        // The second half of each pair must already be JSON text, quotes included, because the
        // loop below inserts it unchanged. The order of the rows is the order in the file.
        const std::pair<std::string_view, std::string> members[] = {
            {"id", json_quoted(p.id)},
            {"name", json_quoted(p.name)},
            {"group", json_optional(p.group)},
            {"protocol", json_quoted(p.protocol)},
            {"host", json_quoted(p.host)},
            {"port", std::to_string(p.port)},
            {"username", json_quoted(p.username)},
            {"auth_type", json_quoted(p.auth_type)},
            {"key_path", json_optional(p.key_path)},
            {"has_saved_secret", boolean(p.has_saved_secret)},
            {"default_remote_path", json_optional(p.default_remote_path)},
            {"allow_invalid_certs", boolean(p.allow_invalid_certs)},
            {"created_at", std::to_string(p.created_at)},
        };
        out += "  {\n";
        // The comma depends on there being a next member, and likewise on a next profile below.
        // The reader refuses trailing commas, so one too many would make the file unreadable to
        // it.
        for (std::size_t m = 0; m < std::size(members); ++m) {
            out += fmt::format("    \"{}\": {}", members[m].first, members[m].second);
            out += m + 1 < std::size(members) ? ",\n" : "\n";
        }
        out += k + 1 < profiles.size() ? "  },\n" : "  }\n";
    }
    out += "]";
    return out;
}

}  // namespace quillora::keychain
