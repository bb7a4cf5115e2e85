// The camera tool's operations on the shared frame memory. All of them work on `g_shm`, the
// region mapped by `open_shm`; while it is null they do nothing or report nothing to do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shm_layout.h"

extern kavren::shm::Region* g_shm;

// Opens and maps the named region (never creating or resizing it) and validates its header.
// On failure one line has been written to standard error; the command then exits 2.
bool open_shm(const char* name);

// Stores the state code, then the message (none counts as empty), cut after 255 bytes.
void set_state(int32_t code, const char* message);

// Stores the current wall-clock time, seconds since 1970, into `heartbeat`.
void shm_heartbeat();

// Stores the count of frames delivered into `frames`.
void shm_set_frames(uint32_t count);

// The host's nominal frame rate, `fps` as it stands (0 while there is no region).
int32_t shm_fps();

// True when the host has set the stop request (bit 0 of `flags`).
bool shm_stop_requested();

// For a command ending because its host is gone: a host killed before it could ask the tool to
// stop leaves its region to nobody, so the tool removes the name, and only while the name still
// leads to the object `open_shm` mapped (same device and inode). Says so on standard error.
// Nothing is removed when the host asked to stop or is still the tool's parent.
void remove_shm_of_gone_host();

// Writer: publishes a BGRA frame read with the given bytes per row; false for an invalid frame.
bool shm_put_frame(const void* pixels, int32_t width, int32_t height, size_t bytes_per_row);

// Reader: the frame behind a new counter value, or none; `last` is the reader's position.
std::optional<kavren::shm::PolledFrame> shm_poll_frame(uint64_t& last);

// Reader: copies a polled frame to `dst`; true when the copy is intact.
bool shm_copy_frame(const kavren::shm::PolledFrame& frame, void* dst, size_t dst_bytes_per_row);
