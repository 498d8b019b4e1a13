#include "file_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Opens `path` for reading, close-on-exec, only when it is a regular file: a FIFO
// would block the reader, a device such as /dev/zero would never end, a folder
// reads as nothing. The open itself never blocks. On failure: -1 with errno the
// open's own, EISDIR for a folder, or EINVAL for anything else that is not a
// regular file.
unique_fd open_regular_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unique_fd();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return unique_fd();
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

file_ptr file_open_stream(unique_fd fd, const char* mode) {
  if (fd.get() < 0) return nullptr;
  // The stream owns the descriptor from here on; without a stream it is closed.
  const int raw = fd.release();
  file_ptr file(::fdopen(raw, mode));
  if (!file) {
    const int err = errno;
    ::close(raw);
    errno = err;
  }
  return file;
}

file_ptr file_open_regular(const std::string& path) { return file_open_stream(open_regular_file(path), "r"); }

const char* file_error_text(int err) { return err == EINVAL ? "not a regular file" : std::strerror(err); }

int file_read_regular(const std::string& path, std::string& text) {
  text.clear();
  unique_fd fd = open_regular_file(path);
  if (fd.get() < 0) return -errno;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool file_starts_with_bom(const char* text, std::size_t length) {
  return length >= 3 && std::memcmp(text, utf8_bom, 3) == 0;
}

namespace {

// The process id written in the lock file by its holder; 0 when there is none yet.
long holder_of(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

bool file_take_instance_lock(const char* program, const std::string& path, unique_fd& held) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Never through a link, never a terminal; no O_TRUNC: the holder's id stays
  // readable until this process holds the lock.
  unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
  if (fd.get() < 0) {
    std::fprintf(stderr, "%s: cannot open the lock file %s (%s); running without the one-instance guard\n", program,
                 path.c_str(), std::strerror(errno));
    return true;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      const long pid = holder_of(fd.get());
      if (pid > 0) {
        std::fprintf(stderr, "%s: already running (pid %ld holds %s); not started\n", program, pid, path.c_str());
      } else {
        std::fprintf(stderr, "%s: already running (another process holds %s); not started\n", program, path.c_str());
      }
      return false;
    }
    std::fprintf(stderr, "%s: cannot lock %s (%s); running without the one-instance guard\n", program, path.c_str(),
                 std::strerror(errno));
    return true;
  }
  char pid[32];
  const int n = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid, static_cast<std::size_t>(n), 0) != n) {
    // The lock holds all the same; only the name in the line of a second start is lost.
  }
  held = std::move(fd);
  return true;
}
