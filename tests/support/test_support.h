// Helpers shared by the tests: a temporary device root, a private redis-server on
// a Unix socket inside it, a client to inspect it, and child processes for the
// end-to-end tests of the daemon binaries.
//
// Errors: (d) what cannot be set up (a folder, a fork, the server) throws
// std::runtime_error, which fails the test that asked; the rest returns what it
// found (wait_until whether the condition came in time, wait_exit the exit
// status or -1 when the program did not end in time). A file is written or read
// as far as it goes: a test finds a short one by its content.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_link.h"

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// A fresh folder under /tmp, removed with everything in it at the end.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& content);  // creates parent folders
std::string read_file(const fs::path& path);                        // "" when missing
void make_executable_script(const fs::path& path, const std::string& body);

// A private redis-server that listens only on <root>/tmp/redis.sock.
class redis_server {
 public:
  explicit redis_server(fs::path root);
  ~redis_server();
  redis_server(const redis_server&) = delete;
  redis_server& operator=(const redis_server&) = delete;

  void start();  // returns once the server answers PING
  void stop();   // SIGTERM by process id, waits for the exit
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }  // for stopping and continuing it
  const std::string& socket_path() const { return socket_; }

  // One command on a fresh connection of the test's own; null when it fails.
  redis_reply_ptr command(const std::vector<std::string>& args) const;
  // Convenience views of common replies.
  std::vector<std::string> list(const std::string& key) const;  // LRANGE key 0 -1
  std::string hget(const std::string& key, const std::string& field) const;
  long long info_number(const std::string& field) const;  // from INFO

 private:
  fs::path root_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Where the device path `device_path` lies under the device root `root`.
inline fs::path under(const fs::path& root, const std::string& device_path) {
  return root / device_path.substr(device_path.find_first_not_of('/'));
}

// A test with its own device root: DEVICE_ROOT points at it while the test runs.
class device_root_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const fs::path& root() const { return dir_.path(); }
  fs::path at(const std::string& device_path) const { return under(root(), device_path); }

  temp_dir dir_;
};

// A device root with a private redis-server in it.
class device_root_test : public device_root_fixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  redis_server redis_{dir_.path()};
};

// A datagram socket standing for the service manager's notification socket: what
// a daemon started with NOTIFY_SOCKET=address() sends arrives here.
class notify_listener {
 public:
  // Bound at `path`, or at an abstract name when `path` begins with '@'.
  explicit notify_listener(std::string path);
  ~notify_listener();
  notify_listener(const notify_listener&) = delete;
  notify_listener& operator=(const notify_listener&) = delete;
  const std::string& address() const { return address_; }

  struct notification {
    std::string text;
    std::chrono::steady_clock::time_point at;  // when the test took it in
  };
  // The next datagram, waiting at most `timeout`; text "" when none came.
  notification next(std::chrono::milliseconds timeout = 10s);
  // Datagrams until one satisfies `wanted` (returned) or `timeout` passes (text "").
  // Those passed over are appended to `skipped` when given.
  notification next_where(const std::function<bool(const std::string&)>& wanted,
                          std::chrono::milliseconds timeout = 10s, std::vector<notification>* skipped = nullptr);

 private:
  std::string address_;
  int fd_ = -1;
};

// `argv` as child_process starts it: behind the emulator when it is a program of
// this build under a cross build's emulation, as it stands otherwise. For tests
// that start a program of this build through a shell of the host.
std::vector<std::string> command_with_emulator(const std::vector<std::string>& argv);

// The variables through which the machine that runs the tests would reach the
// programs under test: the service manager's (NOTIFY_SOCKET, WATCHDOG_*), the
// device root (DEVICE_ROOT), button_daemon's (BT_*) and alsa-lib's (ALSA_*,
// LIBASOUND_*). Every test program unsets them all before its first test (a
// systemd-nspawn container, a service or a developer's shell sets some), so a
// test reads only what it sets itself.
bool device_variable(const std::string& name);
void clear_device_environment();

// A child process with standard output and error captured in files. Its
// environment: this process's without the device variables, then the test's
// device root (DEVICE_ROOT, when a fixture set it) and `env` over that; a daemon
// hears of a service manager or a sound configuration only through `env`.
class child_process {
 public:
  child_process(std::vector<std::string> argv, std::map<std::string, std::string> env, const fs::path& output_dir);
  ~child_process();  // kills it if it still runs
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (128 + signal for a signal), or -1 if it did not end in time.
  int wait_exit(std::chrono::milliseconds timeout = 10s);
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path out_;
  fs::path err_;
};

}  // namespace test_support
