// What the SFTP operations share to keep several requests in flight: replies tagged with a number
// and handed from the loop thread into a channel the operation awaits.
#pragma once
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora::sftp {

struct NumberedReply {
    std::size_t number = 0;
    Result<ServerPacket> packet = std::unexpected<std::string>(std::string());
};
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, NumberedReply)>;

// Room for `in_flight` replies, so the loop thread never waits on a send.
inline awaitable<std::shared_ptr<ReplyChannel>> make_reply_channel(std::size_t in_flight) {
    co_return std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, in_flight + 1);
}

inline ReplyHandler numbered_reply(std::shared_ptr<ReplyChannel> replies, std::size_t number) {
    return [replies = std::move(replies), number](Result<ServerPacket> packet) {
        replies->try_send(boost::system::error_code{}, NumberedReply{number, std::move(packet)});
    };
}

// Closes a handle without waiting for the answer: the server takes requests in order, so
// whatever comes next on the session already sees it closed.
inline void release_handle(SftpSession& session, std::string handle) {
    session.send([handle = std::move(handle)](std::uint32_t id) { return encode_close(id, handle); }, std::nullopt,
                 [](Result<ServerPacket>) {});
}

}  // namespace quillora::sftp
