/*
 * Keeps a window of WRITEs in flight, bounded by request count and by bytes: it fills the window
 * from the source, waits for one answer, then refills. Session callbacks post the answers to a
 * channel, so the coroutine alone changes the counters. Acknowledged pieces are lined up by
 * offset, and progress is told only as gaps close. After a failure or a stop it sends nothing more
 * but keeps taking the answers still due, unless the ticker ends the wait.
 */
#include "sftp/protocol/file_writer.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <map>

#include "core/oneshot.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/protocol/stop_ticker.hpp"

namespace quillora::sftp {

namespace {

struct WriteReply {
    std::uint64_t offset = 0;
    std::size_t size = 0;
    Result<ServerPacket> packet = fail("");
    bool tick = false;  // no answer: the stop question is due
};

}  // namespace

awaitable<WriteEnd> write_file_pipelined(SftpSession& session, std::string handle, std::uint64_t offset,
                                         WriteSource source, WriteProgress progress, WritePipeline options) {
    using Replies = asio::experimental::concurrent_channel<void(boost::system::error_code, WriteReply)>;
    auto replies = std::make_shared<Replies>(co_await asio::this_coro::executor, options.most_requests + 2);
    WriteReply tick;
    tick.tick = true;
    StopTicker<WriteReply> ticker(co_await asio::this_coro::executor, replies, std::move(tick), options.stop,
                                  options.silence_limit);
    const std::uint32_t chunk = options.chunk ? options.chunk : session.write_chunk();
    WriteEnd end;
    std::uint64_t next = offset;
    std::uint64_t contiguous = offset;
    std::map<std::uint64_t, std::size_t> answered;  // acknowledged pieces beyond `contiguous`
    std::size_t in_flight = 0, bytes_in_flight = 0;
    bool stopped = false;
    for (;;) {
        // The byte limit is checked before the next piece is added, so it can be passed by less
        // than one chunk: with a limit of 100 and chunks of 40, 80 in flight still lets a third
        // piece go, making 120.
        while (!stopped && !end.source_ended && in_flight < options.most_requests &&
               bytes_in_flight < options.bytes_in_flight) {
            // Built here, off the connection's loop thread, and numbered there.
            Packet packet = encode_write_room(handle, next, chunk);
            auto got = source(write_room(packet));
            if (!got) {
                end.stop = WriteEnd::Stop::Source;
                end.error = std::move(got.error());
                stopped = true;
                break;
            }
            if (*got == 0) {
                // Keeps the fill loop from being entered again, so after_last_write runs at most
                // once and the source is not asked past its end.
                end.source_ended = true;
                if (options.after_last_write) options.after_last_write();
                break;
            }
            const std::size_t size = std::min<std::size_t>(*got, chunk);
            trim_write(packet, static_cast<std::uint32_t>(size));
            // Running the encoder moves the packet out of it, so it can yield its packet only
            // once.
            Encoder write = [packet = std::move(packet)](std::uint32_t id) mutable {
                renumber_request(packet, id);
                return std::move(packet);
            };
            ticker.asked();
            session.send(std::move(write), std::nullopt, [replies, at = next, size](Result<ServerPacket> p) {
                replies->try_send(boost::system::error_code{}, WriteReply{at, size, std::move(p)});
            });
            next += size;
            ++in_flight;
            bytes_in_flight += size;
        }
        if (in_flight == 0) break;
        auto [ec, reply] = co_await receive_next(*replies);
        if (!ec && reply.tick) {
            const auto tick = ticker.on_tick(/*writes_in_flight=*/true);
            if (tick == StopTicker<WriteReply>::Tick::Abandon) break;
            if (tick == StopTicker<WriteReply>::Tick::Silent) {
                // A reason recorded earlier stays: silence while draining after a source error
                // still reports the source error.
                if (!stopped) {
                    end.stop = WriteEnd::Stop::Server;
                    end.error = kRequestTimedOut;
                }
                break;
            }
            if (tick == StopTicker<WriteReply>::Tick::Stop && !stopped) {
                end.stop = WriteEnd::Stop::Stopped;
                stopped = true;
            }
            continue;
        }
        ticker.saw_reply();
        --in_flight;
        bytes_in_flight -= reply.size;
        if (ec) reply.packet = fail(kChannelClosed);
        if (auto written = expect_ok(reply.packet); !written) {
            if (!stopped) {
                end.stop = WriteEnd::Stop::Server;
                end.error = std::move(written.error());
                stopped = true;
            }
            continue;
        }
        answered.emplace(reply.offset, reply.size);
        // Progress is told the difference, not the size of this answer: with 10-byte WRITEs, the
        // answer for offset 10 reports nothing, and the one for offset 0 then reports 20.
        const std::uint64_t before = contiguous;
        for (auto it = answered.begin(); it != answered.end() && it->first == contiguous; it = answered.erase(it))
            contiguous += it->second;
        if (contiguous > before && progress) progress(contiguous - before);
    }
    end.acknowledged = contiguous - offset;
    // Above zero only when a tick broke the loop, since the other way out needs in_flight at 0.
    end.unanswered = in_flight;
    co_return end;
}

}  // namespace quillora::sftp
