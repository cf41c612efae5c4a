#include "sftp/protocol/file_reader.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <map>

#include "core/oneshot.hpp"
#include "sftp/protocol/stop_ticker.hpp"

namespace quillora::sftp {

namespace {

struct ReadReply {
    std::size_t stripe = 0;
    std::uint64_t offset = 0;
    std::uint32_t requested = 0;
    Result<ServerPacket> packet = fail("");
    bool tick = false;  // no reply: the stop question is due
};

std::string status_text(const StatusReply& status) {
    return status.message.empty() ? std::string(status_message(status.code)) : status.message;
}

}  // namespace

awaitable<Result<std::uint64_t>> read_file_pipelined(SftpSession& session, std::string handle, std::uint64_t offset,
                                                     std::optional<std::uint64_t> length, ReadSink sink,
                                                     ReadPipeline options) {
    std::vector<ReadStripe> one{{&session, std::move(handle)}};
    co_return co_await read_file_striped(std::move(one), offset, length, std::move(sink), options);
}

awaitable<Result<std::uint64_t>> read_file_striped(std::vector<ReadStripe> stripes, std::uint64_t offset,
                                                   std::optional<std::uint64_t> length, ReadSink sink,
                                                   ReadPipeline options) {
    if (stripes.empty()) co_return fail(kChannelClosed);
    const std::uint32_t chunk = options.chunk ? options.chunk : stripes.front().session->read_chunk();
    const std::size_t most_per_stripe = std::max<std::size_t>(1, options.bytes_in_flight / chunk);
    const std::uint64_t end = length ? offset + *length : UINT64_MAX;
    using Replies = asio::experimental::concurrent_channel<void(boost::system::error_code, ReadReply)>;
    // Room for every request in flight and a tick, so a reply never waits on the loop thread.
    auto replies = std::make_shared<Replies>(co_await asio::this_coro::executor,
                                             most_per_stripe * stripes.size() + stripes.size() + 2);
    ReadReply tick;
    tick.tick = true;
    StopTicker<ReadReply> ticker(co_await asio::this_coro::executor, replies, std::move(tick), options.stop,
                                 options.silence_limit);

    std::vector<std::size_t> in_flight(stripes.size(), 0);
    std::vector<std::uint64_t> outstanding(stripes.size(), 0);  // bytes asked for on each stripe
    std::size_t total_in_flight = 0;
    // Past the size hint: none once the file showed data there.
    std::optional<std::uint64_t> hint = options.size_hint;
    std::size_t probes = 0;  // requests in flight past the hint
    auto request = [&](std::size_t s, std::uint64_t at, std::uint32_t size) {
        ++in_flight[s];
        ++total_in_flight;
        outstanding[s] += size;
        if (hint && at >= *hint) ++probes;
        ticker.asked();
        stripes[s].session->send(
            [h = stripes[s].handle, at, size](std::uint32_t id) { return encode_read(id, h, at, size); }, std::nullopt,
            [replies, s, at, size](Result<ServerPacket> packet) {
                replies->try_send(boost::system::error_code{}, ReadReply{s, at, size, std::move(packet)});
            });
    };
    // The stripe with room that has the least outstanding; none when every one is full.
    auto pick = [&]() -> std::optional<std::size_t> {
        std::optional<std::size_t> best;
        for (std::size_t s = 0; s < stripes.size(); ++s)
            if (in_flight[s] < most_per_stripe && (!best || outstanding[s] < outstanding[*best])) best = s;
        return best;
    };

    std::uint64_t next = offset;                               // the next offset to ask for
    std::uint64_t handed = offset;                             // everything before it went to the sink
    std::uint64_t eof_at = end;                                // the file ends here, as far as we know
    std::map<std::uint64_t, std::vector<std::uint8_t>> early;  // replies ahead of `handed`
    std::optional<std::string> failure;
    // Asked for but not yet handed on, over every stripe: while one stripe's server lags or
    // stalls, the others' replies wait in `early`, and only this keeps them bounded.
    const std::uint64_t most_ahead = std::uint64_t(most_per_stripe) * chunk * stripes.size();

    for (;;) {
        while (!failure && next < eof_at && next - handed < most_ahead) {
            if (hint && next >= *hint && probes > 0) break;
            auto s = pick();
            if (!s) break;
            const std::uint64_t limit = hint && next < *hint ? std::min(eof_at, *hint) : eof_at;
            auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, limit - next));
            request(*s, next, size);
            next += size;
        }
        if (total_in_flight == 0) break;
        auto [ec, reply] = co_await receive_next(*replies);
        if (!ec && reply.tick) {
            const auto tick = ticker.on_tick(/*writes_in_flight=*/false);
            if (tick == StopTicker<ReadReply>::Tick::Abandon) break;
            if (tick == StopTicker<ReadReply>::Tick::Silent) {
                if (!failure) failure = kRequestTimedOut;
                break;
            }
            if (tick == StopTicker<ReadReply>::Tick::Stop && !failure) failure = kReadStopped;
            continue;
        }
        ticker.saw_reply();
        --in_flight[reply.stripe];
        --total_in_flight;
        outstanding[reply.stripe] -= reply.requested;
        if (ec) co_return fail(kChannelClosed);
        if (hint && reply.offset >= *hint) {
            --probes;
            if (reply.packet && std::holds_alternative<DataReply>(*reply.packet)) hint.reset();  // it grew
        }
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
                request(reply.stripe, reply.offset + got, static_cast<std::uint32_t>(reply.requested - got));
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
