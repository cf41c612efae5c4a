// The upload of a relay's local file while its download still writes it (core/growing_file), in
// parts taken in turn by each session that carries it (WriteStripeParts): one server process
// writes a file slower than the link brings it, two write it in parallel.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/growing_file.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"
#include "ssh/session.hpp"

namespace quillora {

// Opens `remote` on `first`, a transfer channel of `ssh`, raising `began`, and on a second one
// where one can be had; each writes the parts it takes as the download brings them. Ends once the
// download ended and every byte was acknowledged, or with the download's stop. Every handle is
// closed on every way out.
awaitable<Status> upload_growing_file(SshSession& ssh, std::shared_ptr<SftpSession> first,
                                      const std::filesystem::path& local, const std::string& remote,
                                      GrowingFile& growing, std::atomic<bool>& began);

}  // namespace quillora
