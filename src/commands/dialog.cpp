// The three dialog commands: build the request, wait for the choice, then read or write the file.
// A cancelled dialog answers null.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/command.hpp"
#include "core/paths.hpp"
#include "core/state_files.hpp"
#include "core/text.hpp"
#include "keychain/store_files.hpp"
#include "platform/dialogs.hpp"
#include "platform/folders.hpp"
#include "platform/private_files.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using platform::FileDialogKind;
using platform::FileDialogRequest;
using platform::FileFilter;

struct PickFileArgs {
    std::optional<std::string> filterName;
    std::optional<std::string> filterExt;
};
BOOST_DESCRIBE_STRUCT(PickFileArgs, (), (filterName, filterExt))

struct SaveFileArgs {
    std::optional<std::string> defaultName;
    std::string content;
    std::optional<std::string> filterName;
    std::optional<std::string> filterExt;
};
BOOST_DESCRIBE_STRUCT(SaveFileArgs, (), (defaultName, content, filterName, filterExt))

bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::optional<fs::path> key_start_folder() {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    if (something_at(*home / ".ssh")) return *home / ".ssh";
    return home;
}

std::optional<fs::path> file_start_folder() {
    if (auto downloads = platform::downloads_dir()) return downloads;
    return platform::home_dir();
}

// One filter only when both parts are given; the extensions split at "," and trimmed, empty
// pieces kept.
std::vector<FileFilter> requested_filters(const std::optional<std::string>& name,
                                          const std::optional<std::string>& ext) {
    if (!name || !ext) return {};
    FileFilter filter{*name, {}};
    std::string_view rest = *ext;
    for (;;) {
        auto comma = rest.find(',');
        filter.extensions.emplace_back(trim_unicode_space(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return {std::move(filter)};
}

// A chosen public key stands for the private key beside it, when that is a regular file.
fs::path private_key_for(const fs::path& chosen) {
    const std::string name = chosen.filename().native();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return chosen;  // ".pub" alone has no extension
    if (ascii_lower(name.substr(dot + 1)) != "pub") return chosen;
    fs::path sibling = chosen.parent_path() / name.substr(0, dot);
    std::error_code ec;
    return fs::is_regular_file(sibling, ec) ? sibling : chosen;
}

// Writing through a link must replace the file it points to, not the link.
fs::path link_target(fs::path p) {
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        fs::path next = fs::read_symlink(p, ec);
        if (ec) break;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

// A replaced file keeps its permissions; a new one gets the usual ones.
mode_t mode_for(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
    return 0666;
}

awaitable<Result<Reply>> pick_key_file(CommandContext, NoArgs) {
    FileDialogRequest request{FileDialogKind::Open,
                              "Select Private Key File (OpenSSH / PuTTY)",
                              key_start_folder(),
                              std::nullopt,
                              {{"All SSH Key Files (*.*, id_ed25519, id_rsa, *.pem, *.ppk)", {"*"}},
                               {"PEM & Key Files (*.pem, *.key, *.ppk)", {"pem", "key", "ppk"}},
                               {"PuTTY Private Keys (*.ppk)", {"ppk"}}}};
    auto chosen = co_await platform::show_file_dialog(std::move(request));
    if (!chosen) co_return fail(chosen.error());
    if (!*chosen) co_return Reply::null();
    co_return Reply::value(to_display_path(private_key_for(**chosen)));
}

awaitable<Result<Reply>> pick_and_read_file(CommandContext, PickFileArgs args) {
    FileDialogRequest request{FileDialogKind::Open, "Select File", file_start_folder(), std::nullopt,
                              requested_filters(args.filterName, args.filterExt)};
    auto chosen = co_await platform::show_file_dialog(std::move(request));
    if (!chosen) co_return fail(chosen.error());
    if (!*chosen) co_return Reply::null();
    // Named: g++ 12 destroys a capturing lambda passed as a temporary inside co_await twice.
    auto read_chosen = [path = **chosen] { return read_utf8_file(path); };
    auto read = co_await run_blocking(std::move(read_chosen));
    Result<std::string> text = read ? std::move(*read) : Result<std::string>(fail(read.error()));
    if (!text) co_return fail(fmt::format("Failed to read file: {}", text.error()));
    co_return Reply::value(*text);
}

awaitable<Result<Reply>> save_file_dialog(CommandContext, SaveFileArgs args) {
    std::string content = std::move(args.content);
    FileDialogRequest request{FileDialogKind::Save, "Save File", file_start_folder(), args.defaultName,
                              requested_filters(args.filterName, args.filterExt)};
    auto chosen = co_await platform::show_file_dialog(std::move(request));
    if (!chosen) co_return fail(chosen.error());
    if (!*chosen) co_return Reply::null();
    const fs::path path = **chosen;
    // Through a temporary of a unique name beside it, so a failed write keeps the file that was
    // there and no other file of the user's in that folder is touched.
    auto write_chosen = [path, content = std::move(content)]() -> Status {
        fs::path target = link_target(path);
        auto done = platform::replace_file_beside(target, content, mode_for(target));
        if (!done) return fail(keychain::system_error_text(done.error().error_number));
        return {};
    };
    auto write = co_await run_blocking(std::move(write_chosen));
    Status written = write ? *write : Status(fail(write.error()));
    if (!written) co_return fail(fmt::format("Failed to write file to {}: {}", to_display_path(path), written.error()));
    co_return Reply::value(to_display_path(path));
}

const bool registered = [] {
    register_command<NoArgs>("pick_key_file", pick_key_file);
    register_command<PickFileArgs>("pick_and_read_file", pick_and_read_file);
    register_command<SaveFileArgs>("save_file_dialog", save_file_dialog);
    return true;
}();

}  // namespace
}  // namespace quillora
