/*
 * Finds folder sizes and file checksums by running shell tools on the server and parsing the first
 * token they print. A checksum falls back to reading the file over SFTP and hashing it locally,
 * while a folder size has no such fallback. The command builders and parsers belong together: each
 * command is arranged so that the wanted value is printed first.
 */
#include "sftp/ops/size_checksum.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "core/text.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/protocol/file_reader.hpp"
#include "sftp/sessions.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"
#include "ssh/shell_quote.hpp"

namespace quillora {

namespace {

constexpr std::chrono::seconds kDirSizeLimit{30};
constexpr std::chrono::seconds kChecksumLimit{60};
// With 16 of these allowed in flight, a digest has up to 1,048,576 bytes requested at a time.
constexpr std::uint32_t kDigestChunk = 65'536;

// The first token of a text: Unicode white space before it skipped, ended by the next.
std::string_view first_token(std::string_view text) {
    std::string_view rest = trim_unicode_space(text);
    // end moves by whole UTF-8 characters: one lead byte, then the continuation bytes of the form
    // 10xxxxxx. The white space test therefore never starts in the middle of a character.
    std::size_t end = 0;
    while (end < rest.size()) {
        // White space starts here when trimming moves past it.
        if (trim_unicode_space(rest.substr(end)).data() != rest.data() + end) break;
        ++end;
        while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
    }
    return rest.substr(0, end);
}

// Lets unique_ptr release the context on every exit from the coroutine.
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// du -sb reports bytes; where it fails, du -sk reports kilobytes and awk multiplies them, so 12
// becomes 12288. The doubled braces are fmt's escape for awk's own. "--" keeps a path that starts
// with "-" from being read as an option.
std::string dir_size_command(std::string_view path) {
    return fmt::format("du -sb -- {0} 2>/dev/null || (du -sk -- {0} 2>/dev/null | awk '{{print $1 * 1024}}')",
                       shell_quote(path));
}

// Some of these tools print the digest followed by the file name and md5 -q prints the digest
// alone, so the first token fits both.
std::string checksum_command(std::string_view path, bool md5) {
    if (md5) return fmt::format("md5sum -- {0} 2>/dev/null || md5 -q -- {0} 2>/dev/null", shell_quote(path));
    return fmt::format("sha256sum -- {0} 2>/dev/null || shasum -a 256 -- {0} 2>/dev/null", shell_quote(path));
}

std::optional<std::uint64_t> parse_dir_size(std::string_view output) {
    std::string_view token = first_token(output);
    if (token.starts_with('+')) token.remove_prefix(1);
    // Checked before conversion so that "12K" or "-5" is refused as a whole. "4096 /srv" gives
    // 4096.
    if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // A run of digits too large for 64 bits gives an error here and so no size, rather than a
    // wrapped number.
    if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::optional<std::string> parse_checksum_output(std::string_view output) {
    // md5sum and sha256sum put a backslash before the digest when they had to escape the file
    // name; it is not part of the digest.
    std::string_view token = first_token(output);
    while (token.starts_with('\\')) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

awaitable<Result<std::uint64_t>> remote_dir_size(SshSession& ssh, std::string path) {
    // The outcome is not looked at: a number printed by a command that then failed still counts.
    auto result = co_await exec_remote(ssh, dir_size_command(path), kDirSizeLimit);
    if (!result) co_return fail(result.error());
    auto size = parse_dir_size(result->output);
    // refused matters only when no size could be read, and then selects the message that says a
    // command is needed.
    if (!size && result->refused) co_return fail(needs_command_text("Folder size"));
    if (!size) co_return fail(kDirSizeFailed);
    co_return *size;
}

awaitable<Result<std::string>> remote_checksum(SshSession& ssh, std::string path, bool md5) {
    auto result = co_await exec_remote(ssh, checksum_command(path, md5), kChecksumLimit);
    if (result) {
        const auto* exited = std::get_if<ExecExited>(&result->outcome);
        // Unlike the folder size, the output counts only after exit status 0, because
        // parse_checksum_output accepts any token as a digest.
        if (exited && exited->status == 0) {
            if (auto digest = parse_checksum_output(result->output)) co_return std::move(*digest);
        }
    }
    // No tool, a failing one, or no usable answer: hash it here.
    auto sftp = co_await primary_sftp(ssh);
    if (!sftp) co_return fail(sftp.error());
    co_return co_await sftp_file_digest(**sftp, std::move(path), md5);
}

awaitable<Result<std::string>> sftp_file_digest(SftpSession& sftp, std::string path, bool md5) {
    // The path is copied, not moved, because the error texts below still need it.
    sftp::Encoder open = [path](std::uint32_t id) { return sftp::encode_open(id, path, sftp::open_flags::kRead); };
    auto handle = sftp::expect_handle(co_await sftp.request(std::move(open), sftp_transfer::answer_limit()));
    if (!handle) co_return fail(fmt::format("Failed to open remote file '{}': {}", path, handle.error()));

    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    std::optional<std::string> failure;
    // A null context is caught here as well, so the hashing code below runs only with a context
    // that was set up.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md5 ? EVP_md5() : EVP_sha256(), nullptr) != 1) {
        failure = "Failed to read remote file: digest unavailable";
    } else {
        // Holds a plain pointer to the context, which stays valid because ctx lives in this
        // coroutine until the awaited read has finished.
        sftp::ReadSink feed = [digest = ctx.get()](std::span<const std::uint8_t> bytes) -> Status {
            EVP_DigestUpdate(digest, bytes.data(), bytes.size());
            return {};
        };
        sftp::ReadPipeline reads;
        reads.chunk = kDigestChunk;
        reads.bytes_in_flight = 16 * kDigestChunk;
        reads.silence_limit = sftp_transfer::answer_limit();
        auto read = co_await sftp::read_file_pipelined(sftp, *handle, 0, std::nullopt, std::move(feed), reads);
        if (!read) failure = remote_read_failure(path, read.error());
    }
    // Closed without waiting for the server's answer.
    sftp::Encoder close = [h = *handle](std::uint32_t id) { return sftp::encode_close(id, h); };
    sftp.send(std::move(close), std::chrono::seconds(10), [](Result<sftp::ServerPacket>) {});
    // Must come before the final step: after a failed read the digest would cover only part of the
    // file, and after a failed setup there is no usable context.
    if (failure) co_return fail(std::move(*failure));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string hex;
    hex.reserve(length * 2);
    // Two digits per byte keep leading zeros, so 10 becomes "0a". MD5's 16 bytes give 32
    // characters and SHA-256's 32 give 64.
    for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    co_return hex;
}

}  // namespace quillora
