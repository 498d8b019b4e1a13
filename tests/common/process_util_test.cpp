#include "process_util.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_handle.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(RunProgramTest, PassesArgumentsVerbatimWithoutAShell) {
  test_support::temp_dir dir;
  const auto script = dir.path() / "record.sh";
  const auto log = dir.path() / "args";
  test_support::make_executable_script(script, "printf '%s\\n' \"$@\" > \"" + log.string() + "\"\nexit 3\n");
  EXPECT_EQ(process_run({script.string(), "a b", "$(touch pwned);", "'quoted'"}), 3);
  EXPECT_EQ(test_support::read_file(log), "a b\n$(touch pwned);\n'quoted'\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(RunProgramTest, MissingProgramReportsFailureToStart) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(process_run({"/nonexistent/amixer", "-q"}), -1);
  EXPECT_EQ(process_run({}), -1);
  // With a time limit, the same.
  EXPECT_EQ(process_run({"/nonexistent/amixer"}, std::chrono::seconds(30)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cannot run /nonexistent/amixer: No such file or directory\n"
            "cannot run /nonexistent/amixer: No such file or directory\n");
}

// The daemons ignore SIGPIPE; the programs they start must not inherit that.
TEST(RunProgramTest, ChildStartsWithSigpipeAtItsDefault) {
  test_support::temp_dir dir;
  const auto script = dir.path() / "pipe.sh";
  // An inherited SIG_IGN survives exec and a shell cannot undo it, so the kill
  // would then do nothing and the script would exit 0.
  test_support::make_executable_script(script, "kill -PIPE $$\nexit 0\n");
  process_ignore_sigpipe();
  const int status = process_run({script.string()});
  std::signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(status, 128 + SIGPIPE);
}

// Every descriptor of this process above standard error.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.push_back(std::stoi(entry.path().filename()));
  std::vector<int> above;
  for (int fd : fds) {
    if (fd > 2 && fcntl(fd, F_GETFD) >= 0) above.push_back(fd);  // not the listing's own
  }
  return above;
}

TEST(RunProgramTest, ChildInheritsNoDescriptorAboveStandardError) {
  // Opened without close-on-exec, as a library might.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const unique_fd pipe_in(ends[0]), pipe_out(ends[1]);
  const unique_fd file(open("/dev/null", O_RDONLY));
  const unique_fd socket_fd(socket(AF_UNIX, SOCK_STREAM, 0));
  const std::vector<int> ours = open_descriptors();
  ASSERT_GE(ours.size(), 4u);

  // The shell counts which of them it holds, without opening anything itself.
  std::vector<std::string> argv{"/bin/sh", "-c",
                                "c=0; for n; do if [ -e /proc/$$/fd/$n ]; then "
                                "c=$((c+1)); echo \"inherited $n\" >&2; fi; done; exit $c",
                                "sh"};
  for (int fd : ours) argv.push_back(std::to_string(fd));
  EXPECT_EQ(process_run(argv), 0);
}

TEST(RunProgramTest, ProgramsThatCannotRunAndScriptsWithoutInterpreterLine) {
  test_support::temp_dir dir;
  const fs::path log = dir.path() / "args";
  const std::string record = "printf '%s\\n' \"$@\" > \"" + log.string() + "\"\nexit 4\n";
  test_support::write_file(dir.path() / "bare.sh", record);
  fs::permissions(dir.path() / "bare.sh", fs::perms::owner_all);
  test_support::write_file(dir.path() / "not-executable.sh", "#!/bin/sh\n" + record);
  fs::permissions(dir.path() / "not-executable.sh", fs::perms::owner_read | fs::perms::owner_write);
  struct run_case {
    std::string program;
    int status;
    std::string err;
  } cases[] = {
      // What execvp does: the shell reads the file; the arguments stay unparsed.
      {(dir.path() / "bare.sh").string(), 4, ""},
      {(dir.path() / "not-executable.sh").string(), -1,
       "cannot run " + (dir.path() / "not-executable.sh").string() + ": Permission denied\n"},
      {(dir.path() / "missing.sh").string(), -1,
       "cannot run " + (dir.path() / "missing.sh").string() + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    testing::internal::CaptureStderr();
    EXPECT_EQ(process_run({c.program, "a b", "$(touch pwned);", "'quoted'"}), c.status) << c.program;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.program;
    EXPECT_EQ(test_support::read_file(log), c.status == 4 ? "a b\n$(touch pwned);\n'quoted'\n" : "") << c.program;
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

// What the service manager gives the daemon is the daemon's alone; the rest of
// the environment reaches the child.
TEST(RunProgramTest, ChildGetsNoneOfTheServiceManagersVariables) {
  setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  setenv("WATCHDOG_USEC", "10000000", 1);
  setenv("WATCHDOG_PID", "1", 1);
  setenv("RUN_PROGRAM_TEST_KEPT", "yes", 1);
  const std::string check =
      "[ -z \"${NOTIFY_SOCKET+x}${WATCHDOG_USEC+x}${WATCHDOG_PID+x}\" ] && [ \"$RUN_PROGRAM_TEST_KEPT\" = yes ]";
  EXPECT_EQ(process_run({"/bin/sh", "-c", check}), 0);
  EXPECT_EQ(process_run({"/bin/sh", "-c", check}, std::chrono::seconds(30)), 0);
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "RUN_PROGRAM_TEST_KEPT"}) unsetenv(name);
}

TEST(RunProgramTest, AProgramWithinItsTimeLimitEndsAsUsual) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(process_run({"/bin/sh", "-c", "exit 3"}, std::chrono::seconds(30)), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A program that never ends is killed at its limit with one line naming it; a
// service it started in the background on purpose is not, and goes on.
TEST(RunProgramTest, AHungProgramIsKilledAtItsTimeLimitButNotWhatItStarted) {
  test_support::temp_dir dir;
  const auto script = dir.path() / "hangs.sh";
  const auto service_pid = dir.path() / "service.pid";
  test_support::make_executable_script(
      script, "sleep 300.25 </dev/null >/dev/null 2>&1 &\necho $! > '" + service_pid.string() + "'\nexec sleep 1000\n");
  testing::internal::CaptureStderr();
  const auto since = std::chrono::steady_clock::now();
  EXPECT_EQ(process_run({script.string(), "stop"}, std::chrono::seconds(3)), 128 + SIGKILL);
  const auto took = std::chrono::steady_clock::now() - since;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), script.string() + " stop: still running after 3 s, killed\n");
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(60)) << "held far beyond the limit";

  const std::string pid_text = test_support::read_file(service_pid);
  ASSERT_FALSE(pid_text.empty());
  const pid_t service = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_EQ(kill(service, 0), 0) << "the background service was killed too";
  kill(service, SIGKILL);
}

}  // namespace
