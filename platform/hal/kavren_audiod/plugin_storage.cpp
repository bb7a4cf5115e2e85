/*
 * Keeps a plug-in's values as one flat JSON object from key to boolean, number or string. Each
 * write reads the file, changes one key and puts a whole new file in its place, so nothing is
 * cached between calls; load_into passes the same entries to the host.
 */
#include "plugin_storage.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <kavren/core/number.h>
#include <kavren/core/string.h>
#include <kavren/hal/plugin_host.h>
#include <nlohmann/json.hpp>

namespace kavren::audiod {

namespace fs = std::filesystem;

namespace {

nlohmann::json read_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return nlohmann::json::object();
  // With exceptions turned off, malformed text gives a discarded value, which is no object, so a
  // damaged file counts as empty storage just like a missing one.
  nlohmann::json json = nlohmann::json::parse(file, nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

core::Ref<core::Object> to_object(const nlohmann::json& json) {
  if (json.is_boolean()) {
    return core::Ref<core::Object>::retain(const_cast<core::Boolean*>(core::Boolean::get(json.get<bool>())));
  }
  // Integers are tested first because is_number holds for them too, and 1 would come back as the
  // double 1.0.
  if (json.is_number_integer()) return core::Number::make(json.get<int64_t>());
  if (json.is_number()) return core::Number::make_double(json.get<double>());
  if (json.is_string()) return core::String::make(json.get<std::string>());
  return nullptr;
}

nlohmann::json to_json(const core::Object* value) {
  if (const auto* boolean = core::cast<core::Boolean>(value)) return boolean->value();
  if (const auto* number = core::cast<core::Number>(value)) {
    return number->is_double() ? nlohmann::json(number->double_value()) : nlohmann::json(number->int64_value());
  }
  if (const auto* text = core::cast<core::String>(value)) return std::string(text->utf8());
  return nullptr;
}

}  // namespace

PlugInStorage::PlugInStorage(std::string folder, std::string_view bundle_identifier)
    : folder_(std::move(folder)), path_(folder_ + "/" + std::string(bundle_identifier) + ".storage.json") {}

void PlugInStorage::load_into(hal::PlugInHost& host) const {
  const nlohmann::json stored = read_file(path_);
  for (const auto& [key, json] : stored.items()) {
    if (core::Ref<core::Object> value = to_object(json)) host.store(key, value.get());
  }
}

void PlugInStorage::write(std::string_view key, const core::Object* value) {
  nlohmann::json json = read_file(path_);
  const nlohmann::json stored = to_json(value);
  // Null stands for a removal and for a value of a kind that is not kept, so writing an array
  // under a key erases the older value instead of leaving it stale.
  if (stored.is_null()) {
    json.erase(std::string(key));
  } else {
    json[std::string(key)] = stored;
  }
  std::error_code failure;
  fs::create_directories(folder_, failure);
  const std::string temporary = path_ + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << json.dump() << '\n';
    if (!file.flush()) {
      std::fprintf(stderr, "kavren_audiod: cannot write %s\n", temporary.c_str());
      return;
    }
  }
  fs::rename(temporary, path_, failure);
  if (failure) std::fprintf(stderr, "kavren_audiod: cannot replace %s: %s\n", path_.c_str(), failure.message().c_str());
}

}  // namespace kavren::audiod
