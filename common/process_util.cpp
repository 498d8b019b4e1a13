#include "process_util.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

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

}  // namespace

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  spawn_attributes attributes;
  if (!attributes.reset_signals()) return -1;
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, attributes.get(), args.data(), environ) != 0) return -1;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
