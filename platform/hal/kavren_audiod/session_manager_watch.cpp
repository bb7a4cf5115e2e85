/*
 * Remembers the default metadata's id and calls returned_ only when it appears after having gone,
 * so the first appearance passes quietly and later changes to other globals don't matter.
 */
#include "session_manager_watch.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <string_view>

namespace kavren::audiod {

void SessionManagerWatch::global_added(uint32_t id, const char* type, const pipewire::Properties& props) {
  if (std::string_view(type) != PW_TYPE_INTERFACE_Metadata || props.text(PW_KEY_METADATA_NAME) != "default") return;
  metadata_ = id;
  if (!went_) return;
  went_ = false;
  returned_();
}

void SessionManagerWatch::global_removed(uint32_t id) {
  if (id != metadata_) return;
  metadata_ = SPA_ID_INVALID;
  went_ = true;
}

}  // namespace kavren::audiod
