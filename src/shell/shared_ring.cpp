#include "shell/shared_ring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quillora::shell {

SharedRing::SharedRing(std::size_t size) {
    fd_ = memfd_create("quillora-channels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0) return;
    // Sealed at its size: the page cannot shrink it under our mapping.
    void* memory = MAP_FAILED;
    if (ftruncate(fd_, static_cast<off_t>(size)) == 0 && fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0)
        memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    // Our mapping is the only way left to write: a descriptor reopened through /proc, by the page
    // or anyone, can neither write nor map it writable. Without the seal there is no ring.
    if (memory != MAP_FAILED && fcntl(fd_, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        munmap(memory, size);
        memory = MAP_FAILED;
    }
    if (memory == MAP_FAILED) {
        close(fd_);
        fd_ = -1;
        return;
    }
    memory_ = static_cast<std::uint8_t*>(memory);
    size_ = size;
}

SharedRing::~SharedRing() {
    if (memory_) munmap(memory_, size_);
    if (fd_ >= 0) close(fd_);
}

std::uint64_t SharedRing::write(std::span<const std::uint8_t> bytes) {
    const std::uint64_t at = written_ % size_;
    const std::size_t first = std::min<std::size_t>(bytes.size(), size_ - at);
    std::memcpy(memory_ + at, bytes.data(), first);
    std::memcpy(memory_, bytes.data() + first, bytes.size() - first);
    written_ += bytes.size();
    return at;
}

void SharedRing::release_to(std::uint64_t end) { released_ = std::clamp(end, released_, written_); }

int SharedRing::reader_fd() const {
    if (fd_ < 0) return -1;
    // Read-only besides the seal, so the page's own mapping cannot be made writable either.
    return open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace quillora::shell
