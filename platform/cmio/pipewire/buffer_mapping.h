// Internal: our own mapping of a buffer of a link between a feeder and the sink, taken by either
// end. The pixels are in memory the server shares with both: as a memfd we are handed, or inside a
// shared block the stream mapped for us. Either way we take a mapping of our own of the same pages
// (for a block, mremap with old size 0 makes a second mapping of shared pages), so a picture the
// extension holds stays readable after the stream has dropped its buffers, after the feeder
// renegotiated or went away, and a frame the feeder is writing stays writable after its link went.
// A memfd may be the feeder's own, which it can truncate under the mapping: it is mapped only
// when sealed against shrinking and large enough. A block is always the server's own allocation
// of buffer descriptions and data, sealed at its size, and the server checks that the data lies
// inside it.
#pragma once

#include <pipewire/stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "picture_geometry.h"

namespace kavren::cmio::pipewire {

struct MappedBuffer {
  pw_buffer* buffer = nullptr;
  uint8_t* map = nullptr;
  size_t map_length = 0;
  uint8_t* data = nullptr;  // the first byte of the buffer's data
  size_t data_size = 0;
  std::string unmapped;  // why its memory was not mapped, when it was not
  const spa_chunk* chunk = nullptr;  // in the stream's own mapping of the buffer's description
  const spa_meta_region* crop = nullptr;  // there too, when the feeder's buffers carry it
  bool removed = false;  // no longer a buffer of the stream

  MappedBuffer() = default;
  ~MappedBuffer();
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  // Whether the stream's own mapping of the buffer's description is still there. When a feeder's
  // link is replaced, the server may drop the memory of buffers the stream still lists; their
  // description is then unmapped and the buffer must not be touched or handed back. Only the loop
  // thread unmaps it, and every check runs there. (The seal check of a feeder's memfd does not
  // make this needless: that memory is the pixels, mapped here on our own; this one is the stream's
  // mapping of the server's descriptions, which the server itself lets go.)
  bool described() const;
  // The buffer as the feeder describes it now, with the format's size: the chunk and the crop lie
  // in memory the feeder writes, so each number is read once, here.
  BufferGeometry geometry(uint32_t format_width, uint32_t format_height) const;
};

enum class Access { kRead, kReadWrite };

// A buffer the stream announced, mapped (or with the reason it was not).
std::shared_ptr<MappedBuffer> map_buffer(pw_buffer* buffer, Access access = Access::kRead);

}  // namespace kavren::cmio::pipewire
