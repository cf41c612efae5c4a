// Transfers of local items whose names are not UTF-8, driven by the shown paths the interface has:
// the real file goes up, a download lands in the real folder, and a shown name that fits two
// files sends neither.
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::json_quote;
using test::read_text;

// Drives uploads and downloads with paths as the interface shows them, where a byte that is not
// UTF-8 appears as U+FFFD, the three bytes held here. The tests put raw bytes such as \xE9 into
// real file or folder names and send a shown path through transfer(), which builds the JSON call.
// The outcome is then read straight from disk, since the remote folder is reachable from the test
// process too.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

class LossyNamesTransfer : public test::RemoteFixture {
protected:
    CommandReply transfer(std::string_view command, const std::string& id, const std::string& local_path,
                          const std::string& remote_path) {
        return call(command, "{\"sessionId\":" + json_quote(id_) + ",\"transferId\":" + json_quote(id) +
                                 ",\"remotePath\":" + json_quote(remote_path) +
                                 ",\"localPath\":" + json_quote(local_path) + "}");
    }
};

TEST_F(LossyNamesTransfer, TheUploadPlanOfAFolderSendsTheRealFiles) {
    const fs::path up = dir_ / "up";
    fs::create_directories(up);
    // A lone \xE9 at the end of a name is an unfinished UTF-8 sequence, so the name cannot travel
    // through JSON unchanged.
    std::ofstream(up / "caf\xE9") << "hello";
    CommandReply plan = call("sftp_crawl_local_paths", "{\"paths\":[" + json_quote(up.string()) +
                                                           "],\"targetRemoteDir\":" + json_quote(remote_dir_) + "}");
    ASSERT_TRUE(plan.ok) << plan.error;
    const auto files = json::parse(plan.json).at("files").as_array();
    ASSERT_EQ(files.size(), 1u);
    const std::string local_path(files[0].at("local_path").as_string());
    const std::string remote_path(files[0].at("remote_path").as_string());
    // The remote name is built from the shown name, so the uploaded file carries U+FFFD and not
    // the raw byte.
    EXPECT_EQ(remote_path, remote_dir_ + "/up/caf" + kReplacement);

    CommandReply sent = transfer("sftp_upload", "lossy-up", local_path, remote_path);
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(read_text(remote_path), "hello");
}

TEST_F(LossyNamesTransfer, AShownNameThatFitsTwoFilesSendsNeither) {
    const fs::path up = dir_ / "two";
    fs::create_directories(up);
    std::ofstream(up / "caf\xE9") << "first";
    // \xE8 and \xE9 both show as one U+FFFD, so the path sent below could mean either file.
    std::ofstream(up / "caf\xE8") << "second";
    const std::string remote_path = remote_dir_ + "/caf" + kReplacement;
    CommandReply sent = transfer("sftp_upload", "lossy-two", up.string() + "/caf" + kReplacement, remote_path);
    EXPECT_FALSE(sent.ok);
    EXPECT_FALSE(fs::exists(remote_path));
}

TEST_F(LossyNamesTransfer, ADownloadIntoAShownFolderLandsInTheRealOne) {
    fs::create_directories(dir_ / "dl\xFF");
    const fs::path remote_file = fs::path(remote_dir_) / "x.txt";
    std::ofstream(remote_file) << "remote";
    give_to_server(remote_dir_);
    const std::string shown_folder = dir_.string() + "/dl" + kReplacement;
    // Only the folder part is lossy and x.txt does not exist locally yet, so it is the parent that
    // has to be matched to its real name.
    CommandReply got = transfer("sftp_download", "lossy-down", shown_folder + "/x.txt", remote_file.string());
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(read_text(dir_ / "dl\xFF" / "x.txt"), "remote");
    EXPECT_FALSE(fs::exists(shown_folder)) << "a look-alike folder was made";
}

}  // namespace
}  // namespace quillora
