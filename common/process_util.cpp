#include "process_util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "file_handle.h"

extern char** environ;

namespace {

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

// Everything the child needs, made before the fork: the daemons have other
// threads, so between fork and exec the child makes system calls only (no
// allocation, no lock another thread may have held at the fork).
struct child_plan {
  std::vector<char*> args;        // the program and its arguments, null-ended
  std::vector<char*> shell_args;  // "/bin/sh" before them, for a script without interpreter line
  std::vector<char*> env;
  const char* errors_file = nullptr;  // null: the standard streams stay ours
};

child_plan plan_for(const std::vector<std::string>& argv, const std::string& errors_file) {
  child_plan plan;
  // execv takes non-const strings but writes none of them.
  plan.shell_args.push_back(const_cast<char*>("/bin/sh"));
  for (const auto& a : argv) {
    plan.args.push_back(const_cast<char*>(a.c_str()));
    plan.shell_args.push_back(const_cast<char*>(a.c_str()));
  }
  plan.args.push_back(nullptr);
  plan.shell_args.push_back(nullptr);
  plan.env = child_environment();
  if (!errors_file.empty()) plan.errors_file = errors_file.c_str();
  return plan;
}

// Descriptors first to last (inclusive) closed, in the child.
void close_range_in_child(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  // A kernel older than close_range (5.9): one by one, up to the descriptor limit.
  rlimit limit{};
  const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? std::min<rlim_t>(limit.rlim_cur, 1u << 20)
                         : 1u << 16;
  for (rlim_t fd = first; fd <= last && fd < top; ++fd) close(static_cast<int>(fd));
}

// `path` opened on descriptor `target`, in the child; false with errno set.
bool open_onto(int target, const char* path, int flags, mode_t mode) {
  const int fd = open(path, flags, mode);
  if (fd < 0) return false;
  if (fd == target) return true;
  const bool moved = dup2(fd, target) == target;
  close(fd);
  return moved;
}

// The child, from fork to exec. Ends with _exit, its errno written to `report`
// first when the program could not be started.
[[noreturn]] void run_child(const child_plan& plan, pid_t parent, int report) {
  // A program still running when the daemon ends, however it ends (kill -9
  // included), goes with it rather than hold the microphone or the mixer with
  // nobody waiting for it. The kernel sends this when the thread that forked
  // ends, not the process; that is the same here, since that thread waits for
  // the child until it is gone. Whatever the program itself starts does not
  // inherit the signal across its own fork: a service a script starts in the
  // background on purpose lives on. A parent that died before the signal was set
  // is seen by the pid: the child then ends at once.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);

  // Every signal at its default disposition and none blocked. The daemons
  // ignore SIGPIPE for their own sockets; a script that inherited that would see
  // its pipelines behave differently (a writer to a closed pipe goes on with
  // EPIPE instead of ending).
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &by_default, nullptr);  // SIGKILL, SIGSTOP: refused, fine
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = 0;
  // Standard input and output on /dev/null, standard error into the errors file.
  if (plan.errors_file != nullptr &&
      !(open_onto(STDIN_FILENO, "/dev/null", O_RDONLY, 0) && open_onto(STDOUT_FILENO, "/dev/null", O_WRONLY, 0) &&
        open_onto(STDERR_FILENO, plan.errors_file, O_WRONLY | O_CREAT | O_TRUNC, 0600))) {
    error = errno;
  }
  if (error == 0) {
    // Close-on-exec covers what we open ourselves; this also covers what a
    // library opened without it, and a descriptor another thread opened a moment
    // before its flag was set. The report pipe closes at the exec by its own flag.
    close_range_in_child(3, static_cast<unsigned>(report) - 1);
    close_range_in_child(static_cast<unsigned>(report) + 1, ~0u);
    execve(plan.args[0], plan.args.data(), plan.env.data());
    if (errno == ENOEXEC) execve(plan.shell_args[0], plan.shell_args.data(), plan.env.data());
    error = errno;
  }
  ssize_t written;
  do {
    written = write(report, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  _exit(127);
}

// A descriptor above standard error, close-on-exec: a daemon started with one of
// those closed must not have the child's redirection land on its report pipe.
bool above_stderr(unique_fd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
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

// Forks the child of `plan`; 0 once its program runs, or the errno of the failure
// (the child, if any, already reaped).
int fork_child(pid_t& pid, const child_plan& plan) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  unique_fd report_in(ends[0]), report_out(ends[1]);
  if (!above_stderr(report_in) || !above_stderr(report_out)) return errno;
  const pid_t parent = getpid();
  pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) run_child(plan, parent, report_out.get());
  report_out.reset();
  // Nothing comes when the exec succeeded: the pipe closed with it.
  int error = 0;
  ssize_t got;
  do {
    got = read(report_in.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof error)) return 0;
  wait_for(pid);
  return error;
}

// Starts the program (through /bin/sh when the kernel refuses it as a script
// without interpreter line); 0 or the errno of the failure, reported when the
// caller keeps no errors file.
int start_program(pid_t& pid, const std::vector<std::string>& argv, const std::string& errors_file) {
  const int error = fork_child(pid, plan_for(argv, errors_file));
  // A caller that keeps the child's errors reports a failed start itself.
  if (error != 0 && errors_file.empty()) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), std::strerror(error));
  }
  return error;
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
