// Mapping a feeder's buffer.
#include "buffer_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "memfd_check.h"

namespace kavren::cmio::pipewire {

// Unmaps from map, not data, because munmap needs the page-aligned start. The chunk and crop
// pointers lie in the stream's mapping and are left alone.
MappedBuffer::~MappedBuffer() {
  if (map != nullptr) munmap(map, map_length);
}

bool MappedBuffer::described() const {
  if (chunk == nullptr) return false;
  const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  // Only mincore's return value matters: it fails when the page is not mapped, whereas the
  // residency byte is ignored. The address must be page-aligned, so with 4096-byte pages a chunk
  // at 0x5010 is checked at 0x5000.
  return mincore(reinterpret_cast<void*>(uintptr_t(chunk) / page * page), size_t(page), &resident) == 0;
}

// Needs a non-null chunk that is still mapped, so described() has to hold first. The volatile
// access makes each number a single read, so later checks work on the copy and not on memory that
// may change.
BufferGeometry MappedBuffer::geometry(uint32_t format_width, uint32_t format_height) const {
  BufferGeometry g;
  g.mapped_size = data_size;
  const volatile spa_chunk* c = chunk;
  g.chunk_offset = c->offset;
  g.chunk_size = c->size;
  g.chunk_stride = c->stride;
  g.format_width = format_width;
  g.format_height = format_height;
  if (const volatile spa_meta_region* region = crop) {
    g.has_crop = true;
    g.crop_x = region->region.position.x;
    g.crop_y = region->region.position.y;
    g.crop_width = region->region.size.width;
    g.crop_height = region->region.size.height;
  }
  return g;
}

// Never returns null: on failure data stays null and unmapped says why. Only the first data block
// of the buffer is mapped.
std::shared_ptr<MappedBuffer> map_buffer(pw_buffer* buffer, Access access) {
  auto mapped = std::make_shared<MappedBuffer>();
  mapped->buffer = buffer;
  mapped->crop = static_cast<const spa_meta_region*>(
      spa_buffer_find_meta_data(buffer->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
  if (buffer->buffer->n_datas < 1) {
    mapped->unmapped = "it carries no data";
    return mapped;
  }
  const spa_data& d = buffer->buffer->datas[0];
  mapped->chunk = d.chunk;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* map = MAP_FAILED;
  size_t lead = 0;
  if (d.type == SPA_DATA_MemFd && d.fd >= 0) {
    // The check comes before mmap, and its text, when not empty, becomes the reason for refusing.
    mapped->unmapped = check_feeder_memfd(int(d.fd), d.mapoffset, d.maxsize);
    if (!mapped->unmapped.empty()) return mapped;
    // mmap takes only page-aligned offsets. With 4096-byte pages, a mapoffset of 5000 gives start
    // 4096 and lead 904, so the mapping is 904 bytes longer than the data.
    const size_t start = d.mapoffset / page * page;
    lead = d.mapoffset - start;
    const int protection = access == Access::kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    map = mmap(nullptr, lead + d.maxsize, protection, MAP_SHARED, int(d.fd), off_t(start));
  } else if (d.type == SPA_DATA_MemPtr && d.data != nullptr) {
    const auto address = reinterpret_cast<uintptr_t>(d.data);
    lead = address % page;
    // The second mapping takes over the protection of the first, so access plays no part here.
    map = mremap(reinterpret_cast<void*>(address - lead), 0, lead + d.maxsize, MREMAP_MAYMOVE);
  } else {
    mapped->unmapped = "its memory is not shared memory that can be mapped";
    return mapped;
  }
  if (map == MAP_FAILED) {
    mapped->unmapped = std::string("its memory cannot be mapped: ") + std::strerror(errno);
    return mapped;
  }
  mapped->map = static_cast<uint8_t*>(map);
  mapped->map_length = lead + d.maxsize;
  mapped->data = mapped->map + lead;
  mapped->data_size = d.maxsize;
  return mapped;
}

}  // namespace kavren::cmio::pipewire
