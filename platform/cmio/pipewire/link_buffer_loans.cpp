// Lending a stream's buffers.
#include "link_buffer_loans.h"

namespace kavren::cmio::pipewire {

// Maps each buffer as it is added, and lend() wraps that memory in a pixel buffer noted in lent_.
// A loan ends either in sending(), which marks it sent, or in the pixel buffer's release, which
// puts it among the returns for take_returns(). The epoch tells loans of the present stream from
// those made before clear().
void LinkBufferLoans::added(pw_buffer* buffer) { buffers_[buffer] = map_buffer(buffer, Access::kReadWrite); }

void LinkBufferLoans::removed(pw_buffer* buffer) { buffers_.erase(buffer); }

// lent_ is left alone: its older loans carry the former epoch, so sending() and take_returns()
// give no buffer for them, even if a new buffer has the same address.
void LinkBufferLoans::clear() {
  buffers_.clear();
  ++epoch_;
}

const MappedBuffer* LinkBufferLoans::mapped(pw_buffer* buffer) const {
  auto it = buffers_.find(buffer);
  return it == buffers_.end() || it->second->data == nullptr ? nullptr : it->second.get();
}

core::Ref<media::PixelBuffer> LinkBufferLoans::lend(pw_buffer* buffer, int32_t width, int32_t height) {
  auto it = buffers_.find(buffer);
  if (it == buffers_.end() || it->second->data == nullptr || width < 1 || height < 1) return nullptr;
  // Dividing instead of multiplying cannot overflow: 8294400 bytes / 4 / 1920 gives 1080 rows, so
  // a height of 1081 is turned down.
  if (it->second->data_size / 4 / size_t(width) < size_t(height)) return nullptr;
  auto loan = std::make_shared<Loan>(buffer, epoch_, it->second);
  // The release captures shared state and not `this`, so it can run on any thread and after this
  // object is gone. The loan it holds also keeps the mapping alive.
  auto image = media::PixelBuffer::wrap(width, height, size_t(width) * 4, it->second->data, -1,
                                        [loan, returns = returns_, returned = returned_] {
                                          if (loan->sent.load()) return;
                                          {
                                            std::lock_guard<std::mutex> lock(returns->mutex);
                                            returns->loans.push_back(loan);
                                          }
                                          // Called with the mutex released, so that the callback
                                          // may lead to take_returns() without a deadlock.
                                          if (returned) returned();
                                        });
  if (!image) return nullptr;
  loan->image = image.get();
  lent_[image.get()] = loan;
  return image;
}

std::vector<pw_buffer*> LinkBufferLoans::take_returns() {
  std::vector<std::shared_ptr<Loan>> loans;
  {
    std::lock_guard<std::mutex> lock(returns_->mutex);
    loans.swap(returns_->loans);
  }
  std::vector<pw_buffer*> back;
  for (const auto& loan : loans) {
    auto it = lent_.find(loan->image);
    // A newer pixel buffer may have been given the same address, so the entry goes only if it
    // still belongs to this loan.
    if (it != lent_.end() && it->second == loan) lent_.erase(it);
    if (loan->epoch == epoch_ && buffers_.count(loan->buffer) != 0) back.push_back(loan->buffer);
  }
  return back;
}

void LinkBufferLoans::describe(pw_buffer* buffer, uint32_t width, uint32_t height) {
  spa_chunk* chunk = buffer->buffer->datas[0].chunk;
  chunk->offset = 0;
  chunk->size = width * 4 * height;  // no more than the buffer's size
  chunk->stride = int32_t(width * 4);
  chunk->flags = 0;
  if (auto* crop = static_cast<spa_meta_region*>(
          spa_buffer_find_meta_data(buffer->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
    crop->region = SPA_REGION(0, 0, width, height);
  }
}

pw_buffer* LinkBufferLoans::sending(const media::PixelBuffer* image) {
  auto it = lent_.find(image);
  if (it == lent_.end()) return nullptr;
  const std::shared_ptr<Loan> loan = std::move(it->second);
  lent_.erase(it);
  if (loan->epoch != epoch_ || buffers_.count(loan->buffer) == 0) return nullptr;
  // Set before the caller drops the image; otherwise its release would also return a buffer that
  // is already queued.
  loan->sent = true;
  return loan->buffer;
}

}  // namespace kavren::cmio::pipewire
