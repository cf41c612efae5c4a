// Where remote links lead, against the peers' sshd.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Makes links and their targets locally, gives them to the remote user and asks the server where
// each link leads. A reply is compared as text, either the serialized result or the failure after
// "error: ". The cases cover links the server can resolve, and dangling or looping ones, where the
// command falls back on the listed target or reads the link itself.
class SftpLinks : public test::RemoteFixture {
protected:
    // The link's SymlinkInfo as JSON, or its failure text.
    std::string resolve(const std::string& link, std::optional<std::string> listed_target = std::nullopt) {
        json::object args{{"path", link}};
        if (listed_target) args["symlinkTarget"] = *listed_target;
        auto reply = remote("sftp_resolve_remote_symlink", std::move(args));
        return reply.ok ? reply.json : "error: " + reply.error;
    }

    // The replies are compared as strings, so the keys must stand in the order the command writes
    // them.
    std::string info(const std::string& resolved, bool is_dir) {
        return json::serialize(json::object{{"resolved_path", resolved}, {"is_dir", is_dir}});
    }

    // The target is stored as given and need not exist, which lets the dangling link and the loop
    // be made.
    void link(const std::string& target, const std::string& name) {
        fs::create_symlink(target, path(name));
        give_to_user(path(name));
    }
};

TEST_F(SftpLinks, FolderFileNothingAndLoop) {
    fs::create_directory(path("releases"));
    fs::create_directory(path("releases/blue"));
    give_to_user(path("releases"));
    write_file("data.txt", "x");
    link("releases/blue", "current");
    link("data.txt", "file-link");
    link("nowhere", "dangling");
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");

    EXPECT_EQ(resolve(path("current"), "releases/blue"), info(path("releases/blue"), true));
    EXPECT_EQ(resolve(" " + path("file-link") + " "), info(path("data.txt"), false));
    // The server's answer wins over a wrong listed target.
    EXPECT_EQ(resolve(path("current"), "../elsewhere"), info(path("releases/blue"), true));

    // The server cannot resolve these: the joined target is checked, then the link itself.
    const std::string missing = "error: Target '" + path("nowhere") + "' is missing or inaccessible: No such file";
    EXPECT_EQ(resolve(path("dangling"), "nowhere"), missing);
    EXPECT_EQ(resolve(path("dangling")), missing);  // found by READLINK
    // Only the start is compared, as the server words the reason for a loop itself.
    auto loop = resolve(path("loop-a"), "loop-b");
    EXPECT_TRUE(loop.starts_with("error: Target '" + path("loop-b") + "' is missing or inaccessible: ")) << loop;

    EXPECT_EQ(resolve("   "), "error: Empty symlink path");
    auto unknown = call("sftp_resolve_remote_symlink", R"({"sessionId":"nope","path":"/x","symlinkTarget":null})");
    EXPECT_EQ(unknown.error, "Session 'nope' not found");
}

TEST_F(SftpLinks, SocketsAndDevicesAreNotFolders) {
    // A socket's path must be short; the link reaches it from the test's folder.
    const std::string socket_path = "/tmp/quillora-sock-" + std::to_string(::getpid());
    ::unlink(socket_path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Creating a device node needs root. Its numbers do not matter, since the node is never opened
    // here.
    ASSERT_EQ(::mknod(path("block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    link(socket_path, "to-socket");
    link("block", "to-block");

    // The type bits of sockets (0140000) and block devices (0060000) both contain the folder bit
    // 0040000, so testing that bit alone would report folders; the whole type field has to be
    // compared.
    EXPECT_EQ(resolve(path("to-socket")), info(socket_path, false));
    EXPECT_EQ(resolve(path("to-block")), info(path("block"), false));
    ::close(fd);
    ::unlink(socket_path.c_str());
}

}  // namespace
}  // namespace quillora
