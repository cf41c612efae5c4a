/*
 * Runs the copy as one coroutine loop fed by a single reply channel. Each round sends the WRITEs
 * it can, then the READs that fit the byte budget, then waits for one reply and accounts for it.
 * READ data waits in `early`, sorted by offset, moves to `ready` once no gap lies before it, and
 * goes out as WRITEs whose answers free budget for more READs. Session callbacks only post to the
 * channel, so the coroutine alone touches the counters and maps. After a stop it sends nothing new
 * and takes the answers still due, unless the ticker ends the wait.
 */
#include "sftp/protocol/file_copier.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "core/oneshot.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/protocol/stop_ticker.hpp"

namespace quillora::sftp {

namespace {

struct CopyReply {
    bool written = false;  // a WRITE's answer, else a READ's
    std::uint64_t offset = 0;
    std::uint32_t size = 0;  // asked for (READ) or sent (WRITE)
    Result<ServerPacket> packet = fail("");
    bool tick = false;  // no answer: the stop question is due
};

// Bytes that came in file order and wait for their WRITE; they share the READ's buffer.
struct Piece {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t begin = 0;
    std::size_t length = 0;
};

}  // namespace

awaitable<CopyEnd> copy_file_pipelined(SftpSession& from, std::string from_handle, SftpSession& to,
                                       std::string to_handle, std::uint64_t offset, CopyStep step,
                                       CopyPipeline options) {
    using Replies = asio::experimental::concurrent_channel<void(boost::system::error_code, CopyReply)>;
    // Room for every request in flight and a tick, so a reply never waits on a loop thread.
    auto replies =
        std::make_shared<Replies>(co_await asio::this_coro::executor, options.most_reads + options.most_writes + 2);
    CopyReply tick;
    tick.tick = true;
    StopTicker<CopyReply> ticker(co_await asio::this_coro::executor, replies, std::move(tick), options.stop,
                                 options.silence_limit);
    const std::uint32_t read_size = from.read_chunk();
    const std::size_t write_size = to.write_chunk();
    // At least 1, because the step arithmetic below divides by it.
    const std::uint64_t unit = std::max<std::uint64_t>(1, options.unit);

    CopyEnd end;
    bool stopped = false;
    auto stop = [&](CopyEnd::Stop why, std::string error) {
        // The first reason wins: failures that follow while the rest drains do not overwrite it.
        if (stopped) return;
        stopped = true;
        end.stop = why;
        end.error = std::move(error);
    };

    std::uint64_t next_read = offset;   // the next offset to ask the source for
    std::uint64_t eof_at = UINT64_MAX;  // the source ends here, as far as we know
    std::uint64_t in_order = offset;    // everything before it came without a gap
    std::map<std::uint64_t, std::shared_ptr<const std::vector<std::uint8_t>>> early;  // beyond `in_order`
    std::deque<Piece> ready;                                                          // in order, not yet written
    std::uint64_t next_write = offset;
    std::uint64_t contiguous = offset;  // acknowledged without a gap
    std::map<std::uint64_t, std::size_t> acknowledged_ahead;
    // Feeds the budget in held(), while `contiguous` is what gets reported: a WRITE answered out
    // of turn frees its share even though a gap stands before it.
    std::uint64_t acknowledged = 0;  // every acknowledged byte, gaps or not
    std::uint64_t next_step = unit;
    std::size_t reads = 0, writes = 0;

    // READs sent past the known end count for nothing, hence the min. With offset 0, next_read 96,
    // eof_at 70 and 30 acknowledged, 40 bytes are held.
    auto held = [&] { return std::min(next_read, eof_at) - offset - acknowledged; };
    auto send_read = [&](std::uint64_t at, std::uint32_t size) {
        ++reads;
        ticker.asked();
        Encoder read = [h = from_handle, at, size](std::uint32_t id) { return encode_read(id, h, at, size); };
        // The callback owns a share of the channel, so an answer that comes after the coroutine
        // has returned still has somewhere to go.
        from.send(std::move(read), std::nullopt, [replies, at, size](Result<ServerPacket> packet) {
            replies->try_send(boost::system::error_code{}, CopyReply{false, at, size, std::move(packet)});
        });
    };
    auto send_write = [&](Piece piece) {
        ++writes;
        ticker.asked();
        const auto at = next_write;
        const auto size = static_cast<std::uint32_t>(piece.length);
        Encoder write = [h = to_handle, at, piece = std::move(piece)](std::uint32_t id) {
            return encode_write(id, h, at, std::span(piece.bytes->data() + piece.begin, piece.length));
        };
        to.send(std::move(write), std::nullopt, [replies, at, size](Result<ServerPacket> packet) {
            replies->try_send(boost::system::error_code{}, CopyReply{true, at, size, std::move(packet)});
        });
        next_write += size;
    };

    for (;;) {
        while (!stopped && !ready.empty() && writes < options.most_writes) {
            Piece& front = ready.front();
            // A piece may be longer than one WRITE carries, so it goes out in slices: 100 bytes
            // with a write_size of 40 become 40, 40 and 20.
            const std::size_t length = std::min(front.length, write_size);
            send_write({front.bytes, front.begin, length});
            front.begin += length;
            front.length -= length;
            if (front.length == 0) ready.pop_front();
        }
        // With nothing held one READ may go whatever the budget, or a read_size above
        // bytes_in_flight would never start. Otherwise a whole READ must fit: with a budget of 100
        // and a read_size of 30, 60 held lets another go and 80 does not.
        while (!stopped && next_read < eof_at && reads < options.most_reads &&
               (held() == 0 || held() + read_size <= options.bytes_in_flight)) {
            const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(read_size, eof_at - next_read));
            send_read(next_read, size);
            next_read += size;
        }
        if (reads == 0 && writes == 0) break;
        auto [ec, reply] = co_await receive_next(*replies);
        if (ec) {  // the channel itself went away: nothing more will come
            stop(CopyEnd::Stop::Read, kChannelClosed);
            break;
        }
        if (reply.tick) {
            const auto tick = ticker.on_tick(/*writes_in_flight=*/writes > 0);
            if (tick == StopTicker<CopyReply>::Tick::Abandon) break;
            if (tick == StopTicker<CopyReply>::Tick::Silent) {
                // Once one side stalls, the other soon has nothing left in flight.
                stop(writes > 0 ? CopyEnd::Stop::Write : CopyEnd::Stop::Read, kRequestTimedOut);
                break;
            }
            if (tick == StopTicker<CopyReply>::Tick::Stop) stop(CopyEnd::Stop::Halted, {});
            continue;
        }
        ticker.saw_reply();

        if (reply.written) {
            --writes;
            // A refused WRITE is not recorded as acknowledged, so `contiguous` cannot move past
            // its offset even if later WRITEs succeed.
            if (auto written = expect_ok(reply.packet); !written) {
                stop(CopyEnd::Stop::Write, std::move(written.error()));
                continue;
            }
            acknowledged += reply.size;
            // Answers may come in any order. With 32-byte WRITEs, the answer for offset 32 waits
            // here; once offset 0 is answered, `contiguous` goes from 0 to 64 in one pass.
            acknowledged_ahead.emplace(reply.offset, reply.size);
            for (auto it = acknowledged_ahead.begin(); it != acknowledged_ahead.end() && it->first == contiguous;
                 it = acknowledged_ahead.erase(it))
                contiguous += it->second;
            while (!stopped && contiguous - offset >= next_step) {
                // Skips every multiple already reached, so one jump makes one call: with a unit of
                // 100 and 250 acknowledged, next_step becomes 300.
                next_step = (contiguous - offset) / unit * unit + unit;
                if (step && !step(contiguous - offset)) stop(CopyEnd::Stop::Halted, {});
            }
            continue;
        }

        --reads;
        // Such an answer only had to be counted: after a stop its bytes will not be written, and
        // past the known end even an error does not matter.
        if (stopped || reply.offset >= eof_at) continue;
        if (!reply.packet) {
            stop(CopyEnd::Stop::Read, std::move(reply.packet.error()));
            continue;
        }
        if (auto* data = std::get_if<DataReply>(&*reply.packet)) {
            const auto got = data->data.size();
            // Zero bytes would repeat the same READ without end, and more than asked would overlap
            // the range of the next READ.
            if (got == 0 || got > reply.size) {
                stop(CopyEnd::Stop::Read, "The server answered a read with an unexpected length");
                continue;
            }
            // A short read leaves a gap: ask for the rest of it at once.
            if (got < reply.size && reply.offset + got < eof_at)
                send_read(reply.offset + got, static_cast<std::uint32_t>(reply.size - got));
            early.emplace(reply.offset, std::make_shared<const std::vector<std::uint8_t>>(std::move(data->data)));
        } else if (auto* status = std::get_if<StatusReply>(&*reply.packet)) {
            if (status->code != static_cast<std::uint32_t>(StatusCode::Eof)) {
                stop(CopyEnd::Stop::Read, status_text(*status));
                continue;
            }
            // Several READs may run past the end and answer in any order, so the lowest offset
            // counts: Eof at 96 and then at 64 gives 64.
            eof_at = std::min(eof_at, reply.offset);
        } else {
            stop(CopyEnd::Stop::Read, "The server answered a read with an unexpected packet");
            continue;
        }
        for (auto it = early.begin(); it != early.end() && it->first == in_order && in_order < eof_at;
             it = early.erase(it)) {
            // Data that crosses the known end is cut there: 32 bytes at in_order 64 with eof_at 80
            // give a piece of 16.
            const std::size_t length = std::min<std::uint64_t>(it->second->size(), eof_at - in_order);
            ready.push_back({it->second, 0, length});
            in_order += length;
        }
    }
    end.acknowledged = contiguous - offset;
    co_return end;
}

}  // namespace quillora::sftp
