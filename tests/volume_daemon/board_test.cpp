#include "board.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "volume_tables.h"
#include "volume_test_support.h"

namespace {

using volume_test::amixer_calls;
using volume_test::volume_root_test;

class TableSelection : public volume_root_test {};

TEST_F(TableSelection, FollowsTheGpioValueFiles) {
  // A file counts only when it begins with '0', so " 0" does not; gpio143 wins when both do, and a
  // missing file is like any other value.
  const struct {
    const char* gpio143;  // null: file missing
    const char* gpio139;
    const volume_table_t* table;
  } cases[] = {
      {"0\n", "0\n", &volume_table_gpio143},   {"0\n", "1\n", &volume_table_gpio143},
      {"0\n", nullptr, &volume_table_gpio143}, {"1\n", "0\n", &volume_table_gpio139},
      {nullptr, "0\n", &volume_table_gpio139}, {"1\n", "1\n", &volume_table_default},
      {"", "", &volume_table_default},         {nullptr, nullptr, &volume_table_default},
      {" 0\n", "x", &volume_table_default},
  };
  for (const auto& c : cases) {
    // Clears the previous case's files, so a null entry really means a missing file.
    std::filesystem::remove_all(root() / "sys");
    volume_test::write_gpio(root(), c.gpio143, c.gpio139);
    EXPECT_EQ(select_volume_table(), c.table)
        << (c.gpio143 ? c.gpio143 : "(none)") << " / " << (c.gpio139 ? c.gpio139 : "(none)");
  }
}

class MixerCommand : public volume_root_test {};

TEST_F(MixerCommand, RunsTheToolWithTheValue) {
  volume_test::install_amixer_standin(root());
  EXPECT_EQ(set_mixer_value(68), 1);
  // The smallest int, written as a difference because 2147483648 does not fit an int.
  EXPECT_EQ(set_mixer_value(-2147483647 - 1), 1);
  EXPECT_EQ(amixer_calls(root()), (std::vector<std::string>{"-q sset Master,0 68", "-q sset Master,0 -2147483648"}));
}

TEST_F(MixerCommand, MissingToolIsNotStarted) { EXPECT_EQ(set_mixer_value(68), 0); }

TEST_F(MixerCommand, ARootWithShellCharactersCannotChangeWhatRuns) {
  const std::filesystem::path odd = root() / "it's a $(touch pwned); dir";
  setenv("DEVICE_ROOT", odd.c_str(), 1);
  // The log stays in the plain root, where amixer_calls(root()) looks for it.
  volume_test::install_amixer_standin(odd, root() / "amixer.log");
  EXPECT_EQ(set_mixer_value(61), 1);
  EXPECT_EQ(amixer_calls(root()), std::vector<std::string>{"-q sset Master,0 61"});
  // A touch run by a shell would leave its file in the working directory, so that is checked as
  // well as the root.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(root() / "pwned"));
}

}  // namespace
