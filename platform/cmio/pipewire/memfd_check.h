// Internal: whether memory a feeder shares as a file descriptor may be mapped. A mapping of a file
// that later shrinks turns every read of the lost pages into SIGBUS, and the file is the feeder's:
// it may truncate it at any time, or declare more than it holds. So a range is mapped only when
// the file covers it now and its seals forbid shrinking (F_SEAL_SHRINK), as PipeWire seals the
// memory it allocates itself.
#pragma once

#include <cstdint>
#include <string>

namespace kavren::cmio::pipewire {

// "" when `length` bytes from `offset` of the file may be mapped, else why not.
std::string check_feeder_memfd(int fd, uint64_t offset, uint64_t length);

}  // namespace kavren::cmio::pipewire
