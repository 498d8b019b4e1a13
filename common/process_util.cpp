#include "process_util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

// Spawn attributes, destroyed with their owner.
class spawn_attributes {
 public:
  spawn_attributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~spawn_attributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  spawn_attributes(const spawn_attributes&) = delete;
  spawn_attributes& operator=(const spawn_attributes&) = delete;

  // Every signal at its default disposition in the child. The daemons ignore
  // SIGPIPE for their own sockets; a script that inherited that would see its
  // pipelines behave differently (a writer to a closed pipe goes on with EPIPE
  // instead of ending).
  bool reset_signals() {
    if (!ok_) return false;
    sigset_t all;
    sigfillset(&all);
    return posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
           posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF) == 0;
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Spawn file actions, destroyed with their owner.
class spawn_file_actions {
 public:
  spawn_file_actions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~spawn_file_actions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  spawn_file_actions(const spawn_file_actions&) = delete;
  spawn_file_actions& operator=(const spawn_file_actions&) = delete;

  // Close-on-exec covers what we open ourselves; this also covers what a
  // library opened without it, and a descriptor another thread opened a moment
  // before its flag was set.
  bool close_all_above_stderr() { return ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0; }
  // Standard input and output on /dev/null, standard error into `errors_file`.
  bool quiet_into(const std::string& errors_file) {
    return ok_ && posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                            0600) == 0;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Variables the service manager gives the daemon alone.
constexpr std::string_view managers_variables[] = {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="};

// This process's environment without the service manager's variables. The
// pointers are environ's own: nothing here changes the environment after start-up.
std::vector<char*> child_environment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool managers = std::any_of(std::begin(managers_variables), std::end(managers_variables),
                                      [&](std::string_view name) { return entry.rfind(name, 0) == 0; });
    if (!managers) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Starts argv[0] with argv; 0 or the errno of the failure.
int spawn(pid_t& pid, const std::vector<std::string>& argv, const std::string& errors_file) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  spawn_attributes attributes;
  spawn_file_actions actions;
  if (!attributes.reset_signals() || !actions.close_all_above_stderr()) return ENOMEM;
  if (!errors_file.empty() && !actions.quiet_into(errors_file)) return ENOMEM;
  std::vector<char*> env = child_environment();
  return posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), env.data());
}

// Starts the program (through /bin/sh when the kernel refuses it as a script
// without interpreter line); 0 or the errno of the failure, reported when the
// caller keeps no errors file.
int start_program(pid_t& pid, const std::vector<std::string>& argv, const std::string& errors_file) {
  int error = spawn(pid, argv, errors_file);
  if (error == ENOEXEC) {
    std::vector<std::string> through_shell{"/bin/sh"};
    through_shell.insert(through_shell.end(), argv.begin(), argv.end());
    error = spawn(pid, through_shell, errors_file);
  }
  // A caller that keeps the child's errors reports a failed start itself.
  if (error != 0 && errors_file.empty()) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), std::strerror(error));
  }
  return error;
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child without end.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_status(status);
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

}  // namespace

void process_ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

int process_run(const std::vector<std::string>& argv) { return process_run(argv, std::string()); }

int process_run(const std::vector<std::string>& argv, const std::string& errors_file) {
  if (argv.empty()) return -1;
  pid_t pid = 0;
  if (start_program(pid, argv, errors_file) != 0) return -1;
  return wait_for(pid);
}

int process_run(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
  if (argv.empty()) return -1;
  pid_t pid = 0;
  if (start_program(pid, argv, std::string()) != 0) return -1;

  // Polled rather than waited for with a signal or a pidfd: no signal handler to
  // install in a threaded daemon, and no kernel newer than the board's. The first
  // looks come quickly, since most programs end in a few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto pause = std::chrono::milliseconds(1);
  constexpr auto longest_pause = std::chrono::milliseconds(50);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return exit_status(status);
    if (got < 0 && errno != EINTR) return -1;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, longest_pause);
  }
  // The program alone: whatever it started on purpose (a background service) is
  // not ours to end, and the program's own children no longer hold this thread.
  kill(pid, SIGKILL);
  std::fprintf(stderr, "%s: still running after %g s, killed\n", command_line(argv).c_str(),
               std::chrono::duration<double>(time_limit).count());
  wait_for(pid);
  return 128 + SIGKILL;
}
