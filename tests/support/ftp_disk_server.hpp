#pragma once
// A scripted FTP server that keeps its files in memory and lists them with owners and modes, for
// tests of writes that replace a file: its STORs can be cut part way, refused for want of room or
// hung up, as the test asks.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ftp_fake_server.hpp"

namespace quillora::test {

using quillora::testing::FakeFtpServer;

// The scripted server's files, each with the owner and mode its listing shows.
struct FakeDisk {
    struct File {
        std::string content;
        std::string owner = "quillora";
        std::uint32_t mode = 0644;
    };
    std::mutex mutex;
    std::map<std::string, File> files;              // absolute path
    std::string new_owner = "quillora";             // the owner of files the server creates
    std::optional<std::size_t> cut_stores_after;    // STOR fails (426) once this many bytes came
    std::optional<std::size_t> cut_rewrites_after;  // the same for a STOR onto a file that exists
    bool no_room_for_new_files = false;             // a STOR that would create a file is refused (452)
    int hang_up_stores = 0;                         // this many STORs hang up the connection half way

    static std::string parent(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == 0 ? "/" : path.substr(0, slash);
    }
    static std::string name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    std::string listing(const std::string& folder) {
        std::lock_guard guard(mutex);
        std::string lines;
        for (const auto& [path, file] : files) {
            if (parent(path) != folder) continue;
            std::string mode = "-";
            for (int bit = 8; bit >= 0; --bit) mode += (file.mode >> bit) & 1 ? "rwx"[(8 - bit) % 3] : '-';
            lines += mode + "    1 " + file.owner + " " + file.owner + " " + std::to_string(file.content.size()) +
                     " Jan 01 00:00 " + name(path) + "\r\n";
        }
        return lines;
    }
    std::vector<std::string> siblings() {
        std::lock_guard guard(mutex);
        std::vector<std::string> left;
        for (const auto& [path, file] : files)
            if (path.find(".quillora-") != std::string::npos) left.push_back(path);
        return left;
    }
    std::optional<File> file(const std::string& path) {
        std::lock_guard guard(mutex);
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
};

inline FakeFtpServer::Options disk_server(FakeDisk& disk) {
    FakeFtpServer::Options options;
    options.mlsd = false;
    options.hook = [&disk, renaming = std::make_shared<std::string>()](
                       FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
        const std::string verb = line.substr(0, line.find(' '));
        const std::string arg = line.size() > verb.size() + 1 ? line.substr(verb.size() + 1) : "";
        const std::string path = FakeFtpServer::absolute(c, arg);
        if (verb == "LIST") return std::nullopt;  // answered below, with the data
        if (verb == "SIZE") {
            auto file = disk.file(path);
            return file ? "213 " + std::to_string(file->content.size()) + "\r\n" : "550 no such file\r\n";
        }
        std::lock_guard guard(disk.mutex);
        if (verb == "DELE") return disk.files.erase(path) ? "250 deleted\r\n" : "550 no such file\r\n";
        if (verb == "RNFR") {
            *renaming = path;
            return disk.files.contains(path) ? "350 go on\r\n" : "550 no such file\r\n";
        }
        if (verb == "RNTO") {
            auto node = disk.files.extract(*renaming);
            if (node.empty()) return "503 RNFR first\r\n";
            node.key() = path;
            disk.files.erase(path);
            disk.files.insert(std::move(node));
            return "250 renamed\r\n";
        }
        if (verb == "SITE") {
            // SITE CHMOD 640 /path
            const std::string rest = arg.substr(6);
            const std::string target = FakeFtpServer::absolute(c, rest.substr(rest.find(' ') + 1));
            auto it = disk.files.find(target);
            if (it == disk.files.end()) return "550 no such file\r\n";
            it->second.mode = static_cast<std::uint32_t>(std::stoul(rest.substr(0, rest.find(' ')), nullptr, 8));
            return "200 mode changed\r\n";
        }
        if (verb == "MKD") return "550 exists\r\n";
        return std::nullopt;
    };
    return options;
}

// The scripted server with the hook's data commands, which need the server itself.
class DiskServer {
public:
    explicit DiskServer(FakeDisk& disk) : disk_(disk), server_(options()) {}
    std::uint16_t port() const { return server_.port(); }
    const FakeFtpServer& server() const { return server_; }

private:
    FakeFtpServer::Options options() {
        auto options = disk_server(disk_);
        auto commands = options.hook;
        options.hook = [this, commands](FakeFtpServer::Connection& c,
                                        const std::string& line) -> std::optional<std::string> {
            const std::string verb = line.substr(0, line.find(' '));
            const std::string arg = line.size() > verb.size() + 1 ? line.substr(verb.size() + 1) : "";
            if (verb == "LIST") {
                server_.send_data(c, disk_.listing(arg.empty() ? c.cwd : FakeFtpServer::absolute(c, arg)));
                return "";
            }
            if (verb == "RETR") {
                auto file = disk_.file(FakeFtpServer::absolute(c, arg));
                if (!file) return "550 no such file\r\n";
                server_.send_data(c, file->content);
                return "";
            }
            if (verb == "STOR") return store(c, FakeFtpServer::absolute(c, arg));
            return commands(c, line);
        };
        return options;
    }

    std::optional<std::string> store(FakeFtpServer::Connection& c, const std::string& path) {
        bool hang_up = false;
        std::optional<std::size_t> cut;
        {
            std::lock_guard guard(disk_.mutex);
            if (disk_.no_room_for_new_files && !disk_.files.contains(path)) return "452 Insufficient storage space\r\n";
            hang_up = disk_.hang_up_stores > 0 && disk_.hang_up_stores--;
            cut = hang_up ? std::optional<std::size_t>(100) : disk_.cut_stores_after;
            if (!cut && disk_.files.contains(path)) cut = disk_.cut_rewrites_after;
        }
        auto content = server_.receive_data(c, cut.value_or(std::string::npos));
        if (!content) return "425 no data connection\r\n";
        {
            // What came is kept, as a real server keeps a file cut short.
            std::lock_guard guard(disk_.mutex);
            auto [it, created] = disk_.files.try_emplace(path);
            if (created) it->second.owner = disk_.new_owner;
            it->second.content = *content;
        }
        if (hang_up) return FakeFtpServer::kClose;
        return cut ? "426 Connection closed; transfer aborted\r\n" : "226 stored\r\n";
    }

    FakeDisk& disk_;
    FakeFtpServer server_;
};

}  // namespace quillora::test
