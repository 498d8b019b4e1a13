#include "device_paths.h"

#include <cstdlib>

namespace device_paths {

std::string resolve(const char* device_path) {
  // Read afresh on every call: it is never on a hot path, and tests change it.
  const char* root = std::getenv("DEVICE_ROOT");
  if (root == nullptr || *root == '\0') return device_path;
  std::string path(root);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return device_path;
  return path + device_path;
}

}  // namespace device_paths
