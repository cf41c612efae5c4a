#include "core/page_allocator.hpp"

#include <sys/mman.h>

#include <new>

namespace quillora {

void* map_pages(std::size_t bytes) {
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return memory;
}

void unmap_pages(void* memory, std::size_t bytes) { ::munmap(memory, bytes); }

}  // namespace quillora
