#include "sftp/protocol/file_reader.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <map>

namespace quillora::sftp {

namespace {

struct ReadReply {
    std::uint64_t offset = 0;
    std::uint32_t requested = 0;
    Result<ServerPacket> packet = fail("");
};

std::string status_text(const StatusReply& status) {
    return status.message.empty() ? std::string(status_message(status.code)) : status.message;
}

}  // namespace

awaitable<Result<std::uint64_t>> read_file_pipelined(SftpSession& session, std::string handle, std::uint64_t offset,
                                                     std::optional<std::uint64_t> length, ReadSink sink,
                                                     ReadPipeline options) {
    const std::uint32_t chunk = options.chunk ? options.chunk : session.read_chunk();
    const std::size_t most_requests = std::max<std::size_t>(1, options.bytes_in_flight / chunk);
    const std::uint64_t end = length ? offset + *length : UINT64_MAX;
    using Replies = asio::experimental::concurrent_channel<void(boost::system::error_code, ReadReply)>;
    // Room for every request in flight, so a reply never waits on the loop thread.
    auto replies = std::make_shared<Replies>(co_await asio::this_coro::executor, most_requests + 1);

    std::size_t in_flight = 0;
    auto request = [&](std::uint64_t at, std::uint32_t size) {
        ++in_flight;
        session.send([h = handle, at, size](std::uint32_t id) { return encode_read(id, h, at, size); },
                     options.request_timeout, [replies, at, size](Result<ServerPacket> packet) {
                         replies->try_send(boost::system::error_code{}, ReadReply{at, size, std::move(packet)});
                     });
    };

    std::uint64_t next = offset;     // the next offset to ask for
    std::uint64_t handed = offset;   // everything before it went to the sink
    std::uint64_t eof_at = end;      // the file ends here, as far as we know
    std::map<std::uint64_t, std::vector<std::uint8_t>> early;  // replies ahead of `handed`
    std::optional<std::string> failure;

    for (;;) {
        while (!failure && in_flight < most_requests && next < eof_at) {
            auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, eof_at - next));
            request(next, size);
            next += size;
        }
        if (in_flight == 0) break;
        auto [ec, reply] = co_await replies->async_receive(asio::as_tuple(use_awaitable));
        --in_flight;
        if (ec) co_return fail(kChannelClosed);
        if (failure) continue;  // drain what is still in flight before answering
        if (!reply.packet) {
            failure = reply.packet.error();
            continue;
        }
        if (auto* data = std::get_if<DataReply>(&*reply.packet)) {
            auto got = data->data.size();
            if (got == 0 || got > reply.requested) {
                failure = "The server answered a read with an unexpected length";
                continue;
            }
            // A short read leaves a gap: ask for the rest of it at once.
            if (got < reply.requested && reply.offset + got < eof_at)
                request(reply.offset + got, static_cast<std::uint32_t>(reply.requested - got));
            early.emplace(reply.offset, std::move(data->data));
        } else if (auto* status = std::get_if<StatusReply>(&*reply.packet)) {
            if (status->code != static_cast<std::uint32_t>(StatusCode::Eof)) {
                failure = status_text(*status);
                continue;
            }
            eof_at = std::min(eof_at, reply.offset);
        } else {
            failure = "The server answered a read with an unexpected packet";
            continue;
        }
        for (auto it = early.begin(); it != early.end() && it->first == handed; it = early.erase(it)) {
            std::span<const std::uint8_t> bytes(it->second);
            if (handed + bytes.size() > eof_at) bytes = bytes.first(eof_at - handed);
            if (auto taken = sink(bytes); !taken) {
                failure = taken.error();
                break;
            }
            handed += bytes.size();
        }
    }
    if (failure) co_return fail(*failure);
    co_return handed - offset;
}

}  // namespace quillora::sftp
