// The upload plan of a folder holding what cannot be uploaded as a file: link loops, a link to the
// root, FIFOs, sockets and devices. The walk must end, plan only the
// regular files, and never read what could block.
#include <sys/socket.h>
#include <sys/un.h>

#include <set>

#include "local_support.hpp"

namespace quillora::local_test {
namespace {

struct OddItemsCrawl : LocalTest {
    std::set<std::string> planned(const json::value& plan, std::string_view list) {
        std::set<std::string> out;
        for (const auto& item : plan.at(list).as_array()) out.insert(std::string(item.at("remote_path").as_string()));
        return out;
    }
};

TEST_F(OddItemsCrawl, OnlyRegularFilesArePlannedAndTheWalkEnds) {
    const fs::path up = at("up");
    fs::create_directories(up / "sub");
    write_file(up / "sub" / "kept.txt", "kept");
    fs::create_directory_symlink(up, up / "sub" / "loop");  // a folder link back up
    fs::create_symlink("self", up / "self");                // a link to itself
    fs::create_directory_symlink("/", up / "root");
    fs::create_symlink("/dev/zero", up / "zero");         // endless to read
    ASSERT_EQ(::mkfifo((up / "fifo").c_str(), 0600), 0);  // blocks a reader
    fs::create_symlink(up / "fifo", up / "fifo-link");
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (up / "sock").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    json::value plan = ok("sftp_crawl_local_paths",
                          {{"paths", json::array{json::value(up.string()), json::value((up / "fifo").string()),
                                                 json::value((up / "zero").string())}},
                           {"targetRemoteDir", "/srv"}});
    ::close(sock);
    EXPECT_EQ(planned(plan, "files"), (std::set<std::string>{"/srv/up/sub/kept.txt"}));
    EXPECT_EQ(planned(plan, "directories"), (std::set<std::string>{"/srv/up", "/srv/up/sub"}));
}

}  // namespace
}  // namespace quillora::local_test
