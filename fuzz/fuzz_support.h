// What the fuzz targets share: a private folder for the files they hand to the
// code, files and streams that live in memory only or at a place in that folder,
// inputs that hold two files, and a check that stops the run with a line.
//
// Errors: (d) what the harness cannot do ends the run (FUZZ_CHECK aborts with
// its line), so its functions return only what they made: memory_file's get is
// never null, and replace says whether the content changed.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_handle.h"

// A broken promise of the code under test: a crash libFuzzer keeps the input of.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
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

// A file in memory (memfd) that code taking a path opens as any other file, by
// the path "/proc/self/fd/N". Each input replaces its bytes in place: nothing is
// created, written to a file system or removed per input, and a loader sees a
// regular file.
class memory_file {
 public:
  explicit memory_file(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_.get() >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_.get());
  }
  const std::string& path() const { return path_; }
  void replace(std::string_view bytes) const {
    FUZZ_CHECK(ftruncate(fd_.get(), 0) == 0);
    FUZZ_CHECK(pwrite(fd_.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  }
  // Makes `link` (and its folder) name this file, so that code reaching for a
  // fixed path below the device root reads it.
  void link_as(const fs::path& link) const {
    fs::create_directories(link.parent_path());
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(path_, link);
  }

 private:
  unique_fd fd_;
  std::string path_;
};

// A file at a fixed place in a folder on a memory file system, for code that
// opens it by its own name (a loader reaching below the device root): opened by
// that name it costs one lookup, with no link to follow. It stays open here, and
// an input's bytes replace its content in place only when they differ from what
// it holds (consecutive inputs often change one file of two).
class placed_file {
 public:
  explicit placed_file(const fs::path& path) : path_(path.string()) {
    fs::create_directories(path.parent_path());
    fd_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    FUZZ_CHECK(fd_.get() >= 0);
  }
  const std::string& path() const { return path_; }
  // True when the content changed.
  bool replace(std::string_view bytes) {
    if (bytes == held_) return false;
    FUZZ_CHECK(ftruncate(fd_.get(), 0) == 0);
    FUZZ_CHECK(pwrite(fd_.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    held_.assign(bytes);
    return true;
  }

 private:
  std::string path_;
  unique_fd fd_;
  std::string held_;
};

// A read-only stdio stream over bytes in memory (fmemopen), for code that reads
// an open FILE. Its buffer is its own, so opening one allocates little and calls
// no system call; the bytes must outlive it.
class memory_stream {
 public:
  explicit memory_stream(std::string_view bytes)
      : file_(fmemopen(const_cast<char*>(bytes.empty() ? buffer_ : bytes.data()), bytes.size(), "r")) {
    FUZZ_CHECK(file_ != nullptr);
    FUZZ_CHECK(setvbuf(file_.get(), buffer_, _IOFBF, sizeof buffer_) == 0);
  }
  memory_stream(const memory_stream&) = delete;
  memory_stream& operator=(const memory_stream&) = delete;
  std::FILE* get() const { return file_.get(); }

 private:
  char buffer_[4096];
  file_ptr file_;
};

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
