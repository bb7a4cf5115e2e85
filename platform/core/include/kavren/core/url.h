// File URLs (the CFURL stand-in), as handed out for bundle resources.
#pragma once

#include <string>
#include <string_view>

#include "kavren/core/object.h"

namespace kavren::core {

class Url final : public Counted<Url, fourcc("url ")> {
 public:
  // A new file URL for an absolute path; none for an empty or relative path.
  static Ref<Url> make_file(std::string_view absolute_path);

  const std::string& path() const { return path_; }
  // "file://" followed by the path.
  std::string text() const { return "file://" + path_; }

  static void describe(const Object* self, std::string* out);

 private:
  friend class Counted<Url, fourcc("url ")>;
  explicit Url(std::string path) : path_(std::move(path)) {}
  ~Url() = default;
  std::string path_;
};

}  // namespace kavren::core
