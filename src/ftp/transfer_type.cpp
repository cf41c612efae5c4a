/*
 * Settles the type in up to three steps, from cheap to costly: a fixed mode, then the file name,
 * then the first bytes of the content. The name and byte checks keep no state;
 * choose_upload_transfer_type alone uses the descriptor, reading from it and rewinding it. A name
 * outside the text tables gives image without a read, so the content check can turn a text name
 * into image but never the reverse.
 */
#include "ftp/transfer_type.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace quillora {

namespace {

constexpr std::size_t kHeaderBytes = 16'384;

constexpr std::array<std::string_view, 9> kPhpFamily = {"php",  "inc",  "php3", "php4", "php5",
                                                        "php7", "php8", "phar", "phtml"};
// Compared with the whole trimmed, lower-case name. Dot files need this list because extension_of
// gives nothing for a name whose only dot comes first.
constexpr std::array<std::string_view, 12> kTextNames = {
    ".env",           ".htaccess", ".htpasswd", ".gitignore", ".editorconfig", ".bash_profile",
    ".gitattributes", ".bashrc",   ".zshrc",    ".profile",   "makefile",      "dockerfile"};
// The extension tables are split by length: is_text_file_name picks one by extension.size(), so an
// entry of another length, or one with capitals, would never match.
constexpr std::array<std::string_view, 8> kText2 = {"js", "ts", "sh", "pl", "pm", "py", "rb", "md"};
constexpr std::array<std::string_view, 26> kText3 = {"txt", "htm", "css", "mjs", "cjs", "tsx", "jsx", "vue", "xml",
                                                     "xsl", "svg", "yml", "ini", "cfg", "env", "zsh", "cgi", "tcl",
                                                     "lua", "sql", "csv", "tsv", "rst", "log", "php", "inc"};
constexpr std::array<std::string_view, 14> kText4 = {"html", "scss", "sass", "less", "json", "yaml", "toml",
                                                     "conf", "bash", "php3", "php4", "php5", "php7", "php8"};
constexpr std::array<std::string_view, 2> kText5 = {"shtml", "phtml"};
constexpr std::array<std::string_view, 11> kEncodedPhpMarkers = {
    "ioncube",        "__halt_compiler", "sg_load",       "sourceguardian", "@zend",  "zend guard",
    "zend optimizer", "phar::mapphar",   "phar::webphar", "bolt_decrypt",   "phpbolt"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Length of the UTF-8 sequence at `at`: 0 when invalid, -1 when it is cut off by the end.
int utf8_sequence(std::span<const unsigned char> bytes, std::size_t at) {
    const unsigned char lead = bytes[at];
    int length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 a second byte under A0 would be an overlong form, and after ED one over 9F a
        // surrogate (U+D800 to U+DFFF); both are invalid UTF-8.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same for four bytes: F0 80 would be overlong, and F4 90 would pass U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        // The bytes present are checked before the end is reached, so E2 41 at the end is invalid,
        // while E2 82 is cut off.
        if (at + i >= bytes.size()) return -1;
        const unsigned char c = bytes[at + i];
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return length;
}

// Valid UTF-8, allowing only an incomplete character at the very end (the 16 KiB cut).
bool is_utf8_up_to_cut(std::span<const unsigned char> bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = utf8_sequence(bytes, i);
        if (n == 0) return false;
        if (n < 0) return true;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A loader's first line: "<?php // 1a2b" and the like.
bool has_loader_header(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && (text[0] == '\t' || text[0] == '\n' || text[0] == '\r' || text[0] == ' '))
        text.remove_prefix(1);
    // The long opening is tried first: the short one matches it too, and would leave php before
    // the slashes, failing the test below.
    if (text.size() >= 5 && ascii_lower(text.substr(0, 5)) == "<?php")
        text.remove_prefix(5);
    else if (text.starts_with("<?"))
        text.remove_prefix(2);
    else
        return false;
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
    if (!text.starts_with("//") || text.size() < 3) return false;
    text.remove_prefix(2);
    std::size_t digits = 0;
    while (digits < text.size() && is_hex_digit(text[digits])) ++digits;
    // A run of 1a2b followed by a blank or the end passes; abc, nine digits or 1a2bx do not.
    if (digits < 4 || digits > 8) return false;
    if (digits == text.size()) return true;
    const char next = text[digits];
    return next == '\t' || next == '\n' || next == '\r' || next == ' ';
}

// The extension of the name's last component, as Rust-like path rules read it.
std::string_view extension_of(std::string_view name) {
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == "..") return {};
    // Only the last dot counts: a.tar.gz gives gz, while .env and a name without a dot give
    // nothing.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

bool is_text_file_name(std::string_view name, bool php_family_as_binary) {
    const std::string lower = ascii_lower(trim_unicode_space(name));
    const std::string_view extension = extension_of(lower);
    // Must come before the text tables, which list php and inc themselves: index.php is binary
    // with the flag set and text without it.
    if (php_family_as_binary && contains(kPhpFamily, extension)) return false;
    if (contains(kTextNames, std::string_view(lower))) return true;
    if (sanitize_utf8(extension) != extension) return false;
    switch (extension.size()) {
        case 2: return contains(kText2, extension);
        case 3: return contains(kText3, extension);
        case 4: return contains(kText4, extension);
        case 5: return contains(kText5, extension);
        default: return false;
    }
}

bool looks_binary(std::span<const char> header) {
    // An empty file counts as text, so it goes as ASCII when its name allows it.
    if (header.empty()) return false;
    for (char ch : header) {
        const auto c = static_cast<unsigned char>(ch);
        // Below 32, only tab, LF, form feed and CR may occur in text; a single NUL makes the file
        // binary.
        if (c < 32 && c != 9 && c != 10 && c != 12 && c != 13) return true;
    }
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(header.data()), header.size());
    if (!is_utf8_up_to_cut(bytes)) return true;
    const std::string_view text(header.data(), header.size());
    if (has_loader_header(text)) return true;
    const std::string lower = ascii_lower(text);
    return std::any_of(kEncodedPhpMarkers.begin(), kEncodedPhpMarkers.end(),
                       [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

FtpResult<FtpTransferType> choose_upload_transfer_type(FtpTransferMode mode, std::string_view name, int source) {
    if (mode == FtpTransferMode::Image) return FtpTransferType::Image;
    if (mode == FtpTransferMode::Ascii) return FtpTransferType::Ascii;
    if (!is_text_file_name(name, false)) return FtpTransferType::Image;

    std::vector<char> header(kHeaderBytes, 0);
    std::size_t filled = 0;
    // One read may return fewer bytes than asked, so it repeats until the buffer is full or the
    // file ends.
    while (filled < header.size()) {
        const ssize_t n = ::read(source, header.data() + filled, header.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return ftp_fail(local_error(fmt::format("Failed to inspect local file header: {}", std::strerror(errno))));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // The reads moved the offset, and an upload from there would lose the file's start. A source
    // that cannot seek, such as a pipe, fails here.
    if (::lseek(source, 0, SEEK_SET) < 0)
        return ftp_fail(local_error(fmt::format("Failed to rewind local source file: {}", std::strerror(errno))));
    // Only the filled part is passed: the buffer's zero padding would count as control bytes and
    // make every short file binary.
    return looks_binary(std::span<const char>(header.data(), filled)) ? FtpTransferType::Image : FtpTransferType::Ascii;
}

}  // namespace quillora
