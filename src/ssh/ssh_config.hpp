// The host entries of the user's OpenSSH client configuration (~/.ssh/config), read only to offer
// them as saved connections. Only Host, Match, Include, HostName, User, Port and IdentityFile are
// understood; the connect itself never consults this file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillora::ssh {

struct SshConfigHost {
    std::string alias;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> identity_file;
};
BOOST_DESCRIBE_STRUCT(SshConfigHost, (), (alias, host, port, username, identity_file))

// One section of the file in file order; a Match section and the rest of a section after an
// Include have no patterns and so never apply.
struct SshConfigBlock {
    std::vector<std::string> patterns;
    std::optional<std::string> host_name;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    std::optional<std::string> identity_file;
};

// Appends the sections of `text`; Include is followed at depths 0 and 1 only. The home folder
// expands a leading "~" of Include words (none known: left as written).
void parse_ssh_config(std::string_view text, const std::filesystem::path& include_base, int depth,
                      const std::optional<std::filesystem::path>& home, std::vector<SshConfigBlock>& out);

std::vector<SshConfigHost> resolve_ssh_config_hosts(std::string_view text,
                                                    const std::optional<std::filesystem::path>& home,
                                                    const std::filesystem::path& include_base,
                                                    const std::string& default_login);

bool match_host_pattern(std::string_view pattern, std::string_view name);
std::vector<std::string> split_config_words(std::string_view text);
std::string unquote_config_value(std::string_view text);
std::string expand_tilde(std::string_view text, const std::optional<std::filesystem::path>& home);
std::vector<std::filesystem::path> resolve_include_paths(const std::filesystem::path& include_base,
                                                         std::string_view word,
                                                         const std::optional<std::filesystem::path>& home);

// USER, else USERNAME, trimmed; "root" when neither gives a name.
std::string default_login_name();

// The whole read for one home folder: a missing ~/.ssh/config gives an empty list.
Result<std::vector<SshConfigHost>> read_ssh_config_hosts(const std::filesystem::path& home,
                                                         const std::string& default_login);

}  // namespace quillora::ssh
