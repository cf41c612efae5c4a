#include "ssh/shell_quote.hpp"

namespace quillora {

// Inside single quotes a POSIX shell expands nothing, so only the quote itself needs care. A NUL
// cannot reach the shell: the command line ends there, leaving an unclosed quote, which the shell
// rejects as a syntax error rather than running a shortened path.
std::string shell_quote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string shell_quote_paths(std::span<const std::string> paths) {
    std::string out;
    for (const std::string& path : paths) {
        if (!out.empty()) out += ' ';
        out += shell_quote(path);
    }
    return out;
}

}  // namespace quillora
