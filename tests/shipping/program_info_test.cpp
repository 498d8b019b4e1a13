// -h/--help and -V/--version of every program: answered at once with status 0,
// before any connection to Redis or any file of the device is opened; every other
// command line is still the program's own.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_info.h"
#include "test_support.h"

namespace {

using test_support::child_process;
using namespace std::chrono_literals;

struct program {
  const char* name;
  const char* binary;
  const char* help_start;
};

const program programs[] = {
    {"volume_daemon", VOLUME_DAEMON_BIN, "usage: volume_daemon [debug]\n"},
    {"button_daemon", BUTTON_DAEMON_BIN, "usage: button_daemon [CONFIG]\n"},
    {"micsim_render", MICSIM_RENDER_BIN, "usage: micsim_render SOURCE SECONDS OUT.wav"},
};

TEST(ProgramVersion, IsTheReleaseOrABuildAfterItThatDpkgCanOrder) {
  // One word, no space: it is the packages' version as well.
  const std::string version = program_version();
  const std::string pattern = std::string("^") + std::regex_replace(PROJECT_VERSION, std::regex("\\."), "\\.") +
                              "(\\+[0-9]+\\.g[0-9a-f]{7,}(\\.dirty)?)?$";
  EXPECT_TRUE(std::regex_match(version, std::regex(pattern))) << version;
}

TEST(AnswerHelpOrVersion, TakesOnlyTheseWordsAsTheFirstAndOnlyArgument) {
  struct line {
    std::vector<std::string> args;
    bool answered;
  };
  const line lines[] = {
      {{"-h"}, true},     {{"--help"}, true},  {{"-V"}, true},           {{"--version"}, true},
      {{}, false},        {{"debug"}, false},  {{"--help", "x"}, false}, {{"debug", "-V"}, false},
      {{"-help"}, false}, {{"--HELP"}, false}, {{"-v"}, false},          {{"--versions"}, false},
      {{""}, false},
  };
  for (const line& l : lines) {
    std::vector<char*> argv{const_cast<char*>("prog")};
    for (const auto& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const bool answered =
        program_answer_help_or_version(static_cast<int>(argv.size() - 1), argv.data(), "prog", "HELP\n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(answered, l.answered) << (l.args.empty() ? "(none)" : l.args[0]);
    if (!answered) {
      EXPECT_EQ(out, "");
    }
  }
}

class ProgramInfo : public test_support::device_root_test {
 protected:
  // Runs one program with one argument and returns its exit status; the program
  // must not have connected to the private Redis server of the device root.
  int run(const program& p, const std::string& arg, std::string& out, std::string& err) {
    const long long before = redis_.info_number("total_connections_received");
    child_process child({p.binary, arg}, {}, root() / (std::string(p.name) + arg));
    const int status = child.wait_exit(10s);
    out = child.out();
    err = child.err();
    // The one new connection is this query's own.
    EXPECT_EQ(redis_.info_number("total_connections_received"), before + 1) << p.name << " " << arg;
    return status;
  }
};

TEST_F(ProgramInfo, HelpAndVersionAnswerAtOnceWithoutTouchingTheDevice) {
  for (const program& p : programs) {
    for (const char* arg : {"-h", "--help"}) {
      std::string out, err;
      EXPECT_EQ(run(p, arg, out, err), 0) << p.name << " " << arg;
      EXPECT_EQ(out.rfind(p.help_start, 0), 0u) << p.name << " " << arg << ":\n" << out;
      EXPECT_NE(out.find("-V, --version"), std::string::npos) << out;
      EXPECT_EQ(err, "") << p.name << " " << arg;
    }
    for (const char* arg : {"-V", "--version"}) {
      std::string out, err;
      EXPECT_EQ(run(p, arg, out, err), 0) << p.name << " " << arg;
      EXPECT_EQ(out, std::string(p.name) + " " + program_version() + "\n");
      EXPECT_EQ(err, "") << p.name << " " << arg;
    }
  }
}

TEST_F(ProgramInfo, AWordThatIsNoOptionIsStillTheButtonDaemonsConfigurationPath) {
  child_process child({BUTTON_DAEMON_BIN, "./--helpful"}, {}, root() / "other");
  EXPECT_EQ(child.wait_exit(10s), 1);
  EXPECT_EQ(child.err(), "Failed to open config ./--helpful: No such file or directory\n");
  // An option it does not know is no path either: passed over, so the default is read.
  child_process mistyped({BUTTON_DAEMON_BIN, "--helpful"}, {}, root() / "mistyped");
  EXPECT_EQ(mistyped.wait_exit(10s), 1);
  EXPECT_EQ(mistyped.err(),
            "Failed to open config " + (root() / "oem/etc/schedule.conf").string() + ": No such file or directory\n");
}

}  // namespace
