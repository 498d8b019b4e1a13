// What the fuzz targets share: a private folder for the files they hand to the
// code, inputs that hold two files, and a check that stops the run with a line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_handle.h"

// A broken promise of the code under test: a crash libFuzzer keeps the input of.
#define FUZZ_CHECK(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);        \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

namespace fuzz_support {

namespace fs = std::filesystem;

// A folder of this process on a memory file system when there is one (the
// targets write files for every input), removed when the process exits.
inline const fs::path& private_folder() {
  static const fs::path folder = [] {
    std::string pattern = std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(private_folder(), ec);
    });
    return fs::path(pattern);
  }();
  return folder;
}

// Replaces the file at `path` (and makes its folder) with `bytes`.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  file_ptr f(std::fopen(path.c_str(), "wb"));
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size());
}

// An input that holds two files: a two-byte little-endian length N, N bytes of
// the first file (fewer when the input ends first), then the second file.
struct two_files {
  std::string_view first;
  std::string_view second;
};

inline two_files split_two(const uint8_t* data, size_t size) {
  if (size < 2) return {};
  const size_t n = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
  const char* text = reinterpret_cast<const char*>(data + 2);
  return {std::string_view(text, n), std::string_view(text + n, size - 2 - n)};
}

}  // namespace fuzz_support
