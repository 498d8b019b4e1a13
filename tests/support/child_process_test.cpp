#include <csignal>

#include "test_support.h"

namespace {

using namespace test_support;

// In a cross build these run under qemu-user: a program of the build must start
// through the emulator, a host script must not.
TEST(ChildProcessTest, RunsAProgramOfThisBuildWithArgumentsAndEnvironment) {
  temp_dir dir;
  child_process child({ECHO_EXIT_BIN, "7", "two words"}, {{"CHILD_NOTE", "seen"}}, dir.path());
  EXPECT_EQ(child.wait_exit(), 7);
  EXPECT_EQ(child.out(), "7 two words note=seen\n");
}

TEST(ChildProcessTest, RunsAHostScriptDirectly) {
  temp_dir dir;
  make_executable_script(dir.path() / "script", "echo \"$1 $CHILD_NOTE\"\nexit 3\n");
  child_process child({(dir.path() / "script").string(), "arg"}, {{"CHILD_NOTE", "seen"}}, dir.path() / "out");
  EXPECT_EQ(child.wait_exit(), 3);
  EXPECT_EQ(child.out(), "arg seen\n");
}

// A signal sent to the child's process id reaches the program even through qemu.
TEST(ChildProcessTest, ReportsTheSignalThatEndedAProgramOfThisBuild) {
  temp_dir dir;
  child_process child({ECHO_EXIT_BIN, "wait"}, {}, dir.path());
  ASSERT_TRUE(wait_until([&] { return child.out() == "wait note=\n"; }));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 128 + SIGTERM);
}

}  // namespace
