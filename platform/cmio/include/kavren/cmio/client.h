// A client of the camera service: one connection of a process that opens the camera or feeds it.
// It carries the signing identifier of the peer as the service established it (the in-process
// back end takes it from the test, a system back end from the peer process), never a claim of the
// client itself.
#pragma once

#include <cstdint>
#include <string>

#include "kavren/core/object.h"

namespace kavren::cmio {

class Client final : public core::Counted<Client, core::fourcc("cmcl")> {
 public:
  static core::Ref<Client> make(std::string signing_identifier, int32_t pid);

  // Unique for the life of the process.
  uint64_t client_id() const { return id_; }
  const std::string& signing_identifier() const { return signing_identifier_; }
  int32_t pid() const { return pid_; }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Client, core::fourcc("cmcl")>;
  Client(uint64_t id, std::string signing_identifier, int32_t pid)
      : id_(id), signing_identifier_(std::move(signing_identifier)), pid_(pid) {}
  ~Client() = default;
  uint64_t id_;
  std::string signing_identifier_;
  int32_t pid_;
};

}  // namespace kavren::cmio
