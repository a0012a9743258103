// What the end-to-end tests of the lay-out compare a volume with.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kelto::testing {

// Every name below the volume `data`, relative to it and sorted, but those
// below "logs" (which the services fill).
inline std::vector<std::string> NamesBelow(const std::filesystem::path& data) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = fs::relative(it->path(), data).string();
    if (name.rfind("logs/", 0) != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The names of a laid-out volume.
inline const std::vector<std::string> kLaidOutNames = {
    "backend", "config.json", "frontend",          "frontend/KeltoFrontend",
    "logs",    "wwwroot",     "wwwroot/index.html"};

}  // namespace kelto::testing
