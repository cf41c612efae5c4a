/*
 * Moves one whole file over a data connection, in binary type, between the server and a caller's
 * callback. Both directions set the type, open the data stream, loop over pieces, then read the
 * closing reply on the control connection. A failure comes back tagged with the step it happened
 * in, and describe_stream_failure later turns that tag into the caller's wording. Downloads also
 * compare the byte count with the size asked for before the transfer.
 */
#include "ftp/streams.hpp"

#include <fmt/format.h>

#include <vector>

namespace quillora {

namespace {

std::unexpected<FtpStreamFailure> step_failed(FtpStreamStep step, FtpError error) {
    return std::unexpected<FtpStreamFailure>(FtpStreamFailure{step, std::move(error)});
}

}  // namespace

FtpError describe_stream_failure(const FtpStreamFailure& failure, const FtpStreamTexts& texts, std::string_view path) {
    const std::string& text = failure.error.text;
    switch (failure.step) {
        case FtpStreamStep::Type:
            return failure.error.with_text(fmt::format("FTP failed to set binary mode: {}", text));
        case FtpStreamStep::Open: return failure.error.with_text(fmt::format(fmt::runtime(texts.open), path, text));
        case FtpStreamStep::Data: return failure.error.with_text(fmt::format(fmt::runtime(texts.data), path, text));
        case FtpStreamStep::Finish: break;
    }
    // With finish_names_path false the template has a single "{}", so passing the path first would
    // print the path and lose the error text.
    if (texts.finish_names_path) return failure.error.with_text(fmt::format(fmt::runtime(texts.finish), path, text));
    return failure.error.with_text(fmt::format(fmt::runtime(texts.finish), text));
}

FtpStatus ftp_confirm_whole_file(FtpConnection& connection, std::string_view path,
                                 std::optional<std::uint64_t> expected, std::uint64_t received) {
    // Only a shortfall is suspect: a file that grew meanwhile, say 1200 bytes against 1000
    // expected, passes.
    if (!expected || received >= *expected) return {};
    // With 1000 expected and 600 received, a SIZE of 600 now passes; 1000 or no answer fails.
    auto now = connection->size(path);
    if (now && *now == received) return {};
    return ftp_fail(short_file_error(received, now ? *now : *expected));
}

FtpStreamStatus ftp_retrieve(FtpConnection& connection, std::string_view path, const FtpPieceSink& piece) {
    if (auto binary = connection->set_type_image(); !binary) return step_failed(FtpStreamStep::Type, binary.error());
    auto size = connection->size(path);
    // A server that refuses SIZE does not fail the download; it only leaves the later length check
    // with nothing to compare.
    const std::optional<std::uint64_t> expected = size ? std::optional<std::uint64_t>(*size) : std::nullopt;
    auto stream = connection->open_data(fmt::format("RETR {}", path));
    if (!stream) return step_failed(FtpStreamStep::Open, stream.error());
    std::vector<char> buffer(FTP_READ_BUFFER);
    std::uint64_t received = 0;
    for (;;) {
        auto n = (*stream)->read_some(buffer);
        // A read error and a sink error end up in the same variable, so both leave through the one
        // exit below.
        FtpStatus handled = n ? FtpStatus{} : FtpStatus(ftp_fail(n.error()));
        if (n && *n == 0) break;
        if (n) received += *n;
        // The view points into the buffer the next read overwrites, so a sink that keeps bytes
        // must copy them.
        if (n) handled = piece(std::string_view(buffer.data(), *n));
        if (!handled) {
            // The closing reply still comes: read it so the next command gets its own reply.
            (void)connection->finish_data(std::move(*stream));
            return step_failed(FtpStreamStep::Data, handled.error());
        }
    }
    if (auto finished = connection->finish_data(std::move(*stream)); !finished)
        return step_failed(FtpStreamStep::Finish, finished.error());
    // Must follow finish_data: the check may send SIZE, whose answer would otherwise be mixed up
    // with the pending closing reply.
    if (auto whole = ftp_confirm_whole_file(connection, path, expected, received); !whole)
        return step_failed(FtpStreamStep::Finish, whole.error());
    return {};
}

FtpStreamStatus ftp_store(FtpConnection& connection, std::string_view path, const FtpPieceSource& next) {
    if (auto binary = connection->set_type_image(); !binary) return step_failed(FtpStreamStep::Type, binary.error());
    auto stream = connection->open_data(fmt::format("STOR {}", path));
    if (!stream) return step_failed(FtpStreamStep::Open, stream.error());
    for (;;) {
        auto piece = next();
        FtpStatus written = piece ? FtpStatus{} : FtpStatus(ftp_fail(piece.error()));
        // Empty means end of file, so a source must not return an empty piece midway.
        if (piece && piece->empty()) break;
        if (piece) written = (*stream)->write_all(*piece);
        if (!written) {
            (void)connection->finish_data(std::move(*stream));
            return step_failed(FtpStreamStep::Data, written.error());
        }
    }
    // finish_data sends close_notify first, so a TLS data stream holds nothing back.
    if (auto finished = connection->finish_data(std::move(*stream)); !finished)
        return step_failed(FtpStreamStep::Finish, finished.error());
    return {};
}

}  // namespace quillora
