// The command line both daemons share: -h/--help, -V/--version and --check (long
// names may be shortened, as getopt_long allows), and the words that are not
// options. Every other option is passed over without a message: a stray word in
// a device's start line must not leave it without its daemon.
//
// Errors: (d) a command line the daemon does not take (one of its own options
// given a value, two of them, words after --help or --version, more files than
// --check takes) is a record with action usage_error and its line;
// daemon_options_answer prints that line and gives the exit status, or nothing
// (c) when the daemon is to run.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct daemon_command_line {
  enum class action { run, check, help, version, usage_error };
  action what = action::run;
  std::vector<std::string> arguments;  // every argument after the program name, as given
  std::vector<std::string> words;      // the arguments that are not options, in order
  std::string error;                   // usage_error: the line to print, without newline
};

// Parses argv with getopt_long (options anywhere, "--" ends them), leaving argv
// itself unchanged. --help and --version take nothing else; --check takes at
// most `max_check_words` words. Options it does not know are skipped.
daemon_command_line daemon_options_parse(int argc, char** argv, const char* program, std::size_t max_check_words);

// The exit status of a command line the daemon does not take.
inline constexpr int usage_error_status = 2;

// The answers that end a daemon before it runs: a usage error (its line on
// standard error), --help, --version and --check (through `check`, given the
// words). Their exit status; nothing when the daemon is to run.
std::optional<int> daemon_options_answer(const daemon_command_line& line, const char* program, const char* help,
                                         int (*check)(const std::vector<std::string>& files));
