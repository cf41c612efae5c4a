// One whole file through a data connection of a logged-in control connection, in TYPE I: the
// steps every whole-file operation shares. Each caller words the failure of each step its own way.
#pragma once
#include <expected>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/connection.hpp"
#include "ftp/error.hpp"

namespace quillora {

inline constexpr std::size_t FTP_READ_BUFFER = 65'536;

enum class FtpStreamStep {
    Type,    // TYPE I refused
    Open,    // RETR or STOR refused, or no data connection
    Data,    // reading, writing or handling a piece failed
    Finish,  // the closing reply was no success: a cut or refused file
};

struct FtpStreamFailure {
    FtpStreamStep step;
    FtpError error;
};
using FtpStreamStatus = std::expected<void, FtpStreamFailure>;

// The message templates of one operation; "{}" holds the path (when the template names it) and
// the error text.
struct FtpStreamTexts {
    const char* open;
    const char* data;
    const char* finish;
    bool finish_names_path = true;
};
// Whole-file reads into memory and checksums: a cut stream fails as a read error.
inline constexpr FtpStreamTexts kFtpReadTexts{"Failed to retrieve file '{}': {}", "Failed to read file '{}': {}",
                                              "Failed to read file '{}': {}"};
// Whole files between the session connection and a local file.
inline constexpr FtpStreamTexts kFtpDownloadTexts{"Failed to retrieve file '{}': {}", "Failed to stream file '{}': {}",
                                                  "Failed to finalize FTP download: {}", false};
inline constexpr FtpStreamTexts kFtpUploadTexts{"Failed to upload file '{}': {}",
                                                "Failed to stream upload file '{}': {}",
                                                "Failed to finalize FTP upload file '{}': {}"};

// The caller's message for a failed step, with the failure's kind kept.
FtpError describe_stream_failure(const FtpStreamFailure& failure, const FtpStreamTexts& texts, std::string_view path);

// A binary download that ended short of the size the server gave before it is not taken as
// whole, even after a 226: only when SIZE now names exactly what arrived (the file shrank
// meanwhile) is it. Nothing to check without an expected size.
FtpStatus ftp_confirm_whole_file(FtpConnection& connection, std::string_view path,
                                 std::optional<std::uint64_t> expected, std::uint64_t received);

// RETR: every piece goes to `piece` as it arrives; a piece that fails ends the download. The
// closing reply must be a success and the size what SIZE gave (where it answers), so a file the
// server cut short is never taken as whole.
using FtpPieceSink = std::function<FtpStatus(std::string_view piece)>;
FtpStreamStatus ftp_retrieve(FtpConnection& connection, std::string_view path, const FtpPieceSink& piece);

// STOR: pieces from `next` until it gives an empty one.
using FtpPieceSource = std::function<FtpResult<std::string_view>()>;
FtpStreamStatus ftp_store(FtpConnection& connection, std::string_view path, const FtpPieceSource& next);

}  // namespace quillora
