// An environment for the settings loader made of a fixed map, so a test states the
// variables it means and the machine's own never leak in.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/settings.h"

namespace tablebot::base {

inline EnvLookup FakeEnv(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tablebot::base
