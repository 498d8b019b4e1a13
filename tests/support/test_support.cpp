/*
 * Gives tests a controlled surrounding: scratch directories, an environment without device
 * settings, child processes with captured output, a private redis server and a socket for service
 * notifications. Redis and the test programs start through one spawn function, which filters the
 * environment and adds an emulator where needed, and are reaped through one polling wait. Objects
 * own what they start or create and release it in their destructors. The device-root fixtures set
 * DEVICE_ROOT, which children then inherit.
 */
#include "test_support.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace test_support {

// Tells which variables would tie a test to the caller's session or machine. It serves both the
// clean-up of this process and the filter in spawn, so a name added here affects both.
bool device_variable(const std::string& name) {
  static const char* const names[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "DEVICE_ROOT",
                                      "BT_HCI_REPLAY", "BT_DEBUG",      "BT_DEBUG_ALL"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return name.starts_with("ALSA_") || name.starts_with("LIBASOUND_");
}

void clear_device_environment() {
  std::vector<std::string> found;
  // Names are collected first and removed afterwards, because unsetenv moves the entries of the
  // array being walked.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (device_variable(name)) found.push_back(name);
  }
  for (const std::string& name : found) unsetenv(name.c_str());
}

namespace {
// Before main, so before any test or the fixtures' set-ups.
[[maybe_unused]] const bool environment_cleared = (clear_device_environment(), true);
}  // namespace

// The condition is tested before the deadline, so it is tried at least once even with a zero
// timeout, and once more after the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

temp_dir::temp_dir() {
  std::string pattern = "/tmp/devroot.XXXXXX";  // short: Unix socket paths are limited
  // mkdtemp replaces the X's in place, so the path is taken from the string only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error code form does not throw for file system errors, as a destructor must not.
  fs::remove_all(path_, ec);
}

// The stream is closed on return, so callers can set a date or permissions next without a late
// write disturbing them.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void make_executable_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

namespace {
// Cross builds run the tests under qemu-user, and with no binfmt_misc handler the
// kernel cannot exec a program of the emulated machine by itself. So a child that is
// an ELF program for the same machine as this test program (a daemon of this build)
// starts through the emulator: TEST_EMULATOR from the environment when set, else the
// build's CMAKE_CROSSCOMPILING_EMULATOR (compiled in as TEST_EMULATOR_DEFAULT).
// Host programs such as redis-server and shell scripts start directly.
std::optional<std::array<char, 2>> elf_machine(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // e_machine follows the 16 identity bytes and the two of e_type, hence 20 bytes in all. A file
  // that is shorter or lacks the ELF magic has no machine.
  char head[EI_NIDENT + 4] = {};
  if (!f.read(head, sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0) return std::nullopt;
  // The two bytes are only compared with each other, so their byte order does not matter.
  return std::array<char, 2>{head[EI_NIDENT + 2], head[EI_NIDENT + 3]};  // e_machine
}

// Follows the PATH search exec would make, so that the file examined is the one to be run: a name
// with a slash is taken as it stands, and an empty PATH entry means the current directory.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

std::vector<std::string> with_emulator(const std::vector<std::string>& argv) {
#ifdef TEST_EMULATOR_DEFAULT
  const char* fallback = TEST_EMULATOR_DEFAULT;
#else
  const char* fallback = "";
#endif
  const char* set = getenv("TEST_EMULATOR");
  // Split at white space, so the emulator can bring options of its own. A TEST_EMULATOR that is
  // set but empty wins over the built-in default and turns emulation off.
  std::istringstream words(set != nullptr ? set : fallback);
  std::vector<std::string> full{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  if (full.empty() || argv.empty()) return argv;
  static const auto own = elf_machine("/proc/self/exe");
  const auto target = elf_machine(find_program(argv[0]));
  // When either machine is unknown, or they differ, the program starts directly; this is the way
  // scripts and host programs take.
  if (!own || !target || *own != *target) return argv;
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& out,
            const std::string& err) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Device variables are not passed on, so a child sees an ALSA_CONFIG_PATH set by use_mic_sim
    // only if the caller puts it in `env`. DEVICE_ROOT is the exception. Names given in `env` are
    // skipped here to avoid duplicates.
    if (!env.contains(name) && (!device_variable(name) || name == "DEVICE_ROOT")) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  const std::vector<std::string> full_argv = with_emulator(argv);
  // These arrays point into full_argv and env_strings, which must not change or go away before the
  // exec. All is built before the fork, since a child of a threaded process may find a lock held
  // that no thread will release.
  std::vector<char*> args, envp;
  for (const auto& a : full_argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    // _exit skips this test program's exit handlers and leaves its copied output buffers
    // unwritten.
    if (o < 0 || e < 0 || n < 0) _exit(126);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    // Returns only on failure, which the parent then sees as status 127, as from a shell.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Returns the exit status, or 128 plus the signal number, so SIGTERM gives 143. A child still
// running at the deadline gives -1 and is left unreaped, so it can be waited for again.
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  int result = -1;
  wait_until(
      [&] {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return result;
}
}  // namespace

// socket_ is built from the member root_, as the parameter has been moved from; root_ must
// therefore be declared first.
redis_server::redis_server(fs::path root) : root_(std::move(root)), socket_((root_ / "tmp/redis.sock").string()) {}

redis_server::~redis_server() { stop(); }

void redis_server::start() {
  if (pid_ > 0) return;
  fs::create_directories(root_ / "tmp");
  // Port 0 turns TCP off, so servers of parallel tests cannot collide, and with saving and the
  // append-only file off nothing is kept on disk.
  pid_ = spawn({"redis-server", "--port", "0", "--unixsocket", socket_, "--unixsocketperm", "700", "--save", "",
                "--appendonly", "no", "--dir", root_.string(), "--daemonize", "no"},
               {}, (root_ / "redis.out").string(), (root_ / "redis.err").string());
  // A started process may not be listening yet, so PING is repeated until a status reply comes; an
  // error reply does not count.
  bool up = wait_until([&] {
    auto r = command({"PING"});
    return r && r->type == REDIS_REPLY_STATUS;
  });
  if (!up) throw std::runtime_error("redis-server did not come up: " + read_file(root_ / "redis.out"));
}

void redis_server::stop() {
  // Makes a second stop harmless, such as the destructor's after TearDown.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (wait_for(pid_, 10s) < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  std::error_code ec;
  fs::remove(socket_, ec);
}

redis_reply_ptr redis_server::command(const std::vector<std::string>& args) const {
  // Each command has its own connection, so no connection state carries over. A failed connection
  // gives null, which callers must check.
  redis_context_ptr c(redisConnectUnix(socket_.c_str()));
  if (!c || c->err) return nullptr;
  std::vector<const char*> argv;
  // Explicit lengths let arguments contain spaces and zero bytes.
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return redis_reply_ptr(
      static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(args.size()), argv.data(), lens.data())));
}

std::vector<std::string> redis_server::list(const std::string& key) const {
  std::vector<std::string> items;
  auto r = command({"LRANGE", key, "0", "-1"});
  if (r && r->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < r->elements; ++i) items.emplace_back(r->element[i]->str, r->element[i]->len);
  }
  return items;
}

std::string redis_server::hget(const std::string& key, const std::string& field) const {
  auto r = command({"HGET", key, field});
  if (r && r->type == REDIS_REPLY_STRING) return std::string(r->str, r->len);
  return "";
}

long long redis_server::info_number(const std::string& field) const {
  auto r = command({"INFO"});
  if (!r || r->type != REDIS_REPLY_STRING) return -1;
  std::istringstream lines(std::string(r->str, r->len));
  for (std::string line; std::getline(lines, line);) {
    // The colon keeps a field from matching a longer name that starts the same way. stoll stops at
    // the carriage return that ends INFO lines.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

void device_root_fixture::SetUp() { setenv("DEVICE_ROOT", root().c_str(), 1); }

void device_root_fixture::TearDown() { unsetenv("DEVICE_ROOT"); }

void device_root_test::SetUp() {
  device_root_fixture::SetUp();
  redis_.start();
}

// Undoes SetUp in reverse order.
void device_root_test::TearDown() {
  redis_.stop();
  device_root_fixture::TearDown();
}

notify_listener::notify_listener(std::string path) : address_(std::move(path)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address must leave room for a closing zero byte.
  if (fd_ < 0 || address_.size() >= sizeof a.sun_path) throw std::runtime_error("cannot make " + address_);
  address_.copy(a.sun_path, address_.size());
  // The length tells the kernel where the name ends. An abstract name, written with a leading @
  // that becomes a zero byte, counts just its own bytes; a file path also counts its closing zero.
  // With sun_path at offset 2, "@abc" gives 6 and "/tmp/n" gives 9.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (address_[0] == '@') {
    a.sun_path[0] = '\0';
  } else {
    ++length;
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0) throw std::runtime_error("cannot bind " + address_);
}

notify_listener::~notify_listener() {
  close(fd_);
  // An abstract name vanishes with its socket, but a path stays in the file system until unlinked.
  if (address_[0] != '@') unlink(address_.c_str());
}

notify_listener::notification notify_listener::next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // Empty text stands for a timeout or an error, so callers need not tell them apart.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {"", std::chrono::steady_clock::now()};
  char buffer[4096];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  return {n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "", std::chrono::steady_clock::now()};
}

notify_listener::notification notify_listener::next_where(const std::function<bool(const std::string&)>& wanted,
                                                          std::chrono::milliseconds timeout,
                                                          std::vector<notification>* skipped) {
  // One deadline covers all messages: with 1000 ms allowed and an unwanted message after 300, the
  // next wait is at most 700. Unwanted ones go to `skipped` in order of arrival.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {"", std::chrono::steady_clock::now()};
    notification n = next(left);
    if (n.text.empty() || wanted(n.text)) return n;
    if (skipped != nullptr) skipped->push_back(std::move(n));
  }
}

// Output files are named after the program, so /x/script writes script.out and script.err. A
// second child of the same program in the same directory truncates the first one's files.
child_process::child_process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                             const fs::path& output_dir)
    : out_(output_dir / (fs::path(argv.at(0)).filename().string() + ".out")),
      err_(output_dir / (fs::path(argv.at(0)).filename().string() + ".err")) {
  // Needed before spawn: without the directory the child cannot open its output files and exits
  // with 126.
  fs::create_directories(output_dir);
  pid_ = spawn(argv, env, out_.string(), err_.string());
}

child_process::~child_process() {
  // A negative status means the child has not been reaped, so its process id is still its own.
  // After reaping the id may belong to another process, hence the same check in signal.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void child_process::signal(int sig) const {
  if (status_ < 0) kill(pid_, sig);
}

int child_process::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped once only, so the status is kept for later calls. After a timeout it
  // stays -1 and the next call waits again.
  if (status_ < 0) status_ = wait_for(pid_, timeout);
  return status_;
}

std::vector<std::string> command_with_emulator(const std::vector<std::string>& argv) { return with_emulator(argv); }

}  // namespace test_support
