#include "daemon_options.h"

#include <getopt.h>

#include <cstdio>
#include <vector>

#include "program_info.h"

namespace {

enum option_code : int { option_check = 256 };

const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"check", no_argument, nullptr, option_check},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

daemon_command_line daemon_options_parse(int argc, char** argv, const char* program, std::size_t max_check_words) {
  daemon_command_line line;
  for (int i = 1; i < argc; ++i) line.arguments.emplace_back(argv[i]);
  const std::string see = std::string("; see ") + program + " --help";
  auto refuse = [&](const std::string& why) {
    line.what = daemon_command_line::action::usage_error;
    line.error = std::string(program) + ": " + why + see;
    return line;
  };
  // getopt_long moves the words behind the options; it does so in a copy, so the
  // process's own argv (what ps shows) stays as it was given.
  std::vector<char*> scanned(argv, argv + argc);
  scanned.push_back(nullptr);
  int options = 0;
  opterr = 0;
  optind = 0;  // a full restart of getopt's scan, as for a fresh argv
  for (;;) {
    const int c = getopt_long(argc, scanned.data(), "hV", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        line.what = daemon_command_line::action::help;
        break;
      case 'V':
        line.what = daemon_command_line::action::version;
        break;
      case option_check:
        line.what = daemon_command_line::action::check;
        break;
      default:
        // One of ours given "=value" is a mistake in a line meant for us. Any
        // other option is not ours: a stray word in a start line must not leave
        // the device without its daemon, so it is passed over without a word.
        if (optopt == 'h' || optopt == 'V' || optopt == option_check) {
          return refuse(std::string("option takes no value: '") + scanned[optind - 1] + "'");
        }
        continue;
    }
    ++options;
  }
  for (int i = optind; i < argc; ++i) line.words.emplace_back(scanned[i]);
  if (options > 1) return refuse("one option at a time");
  switch (line.what) {
    case daemon_command_line::action::help:
    case daemon_command_line::action::version:
      if (!line.words.empty()) return refuse("--help and --version take nothing else, not '" + line.words[0] + "'");
      break;
    case daemon_command_line::action::check:
      if (line.words.size() > max_check_words) {
        return refuse("--check takes at most " + std::to_string(max_check_words) +
                      (max_check_words == 1 ? " file" : " files") + ", not '" + line.words[max_check_words] + "'");
      }
      break;
    default:
      break;
  }
  return line;
}

std::optional<int> daemon_options_answer(const daemon_command_line& line, const char* program, const char* help,
                                         int (*check)(const std::vector<std::string>& files)) {
  switch (line.what) {
    case daemon_command_line::action::usage_error:
      std::fprintf(stderr, "%s\n", line.error.c_str());
      return usage_error_status;
    case daemon_command_line::action::help:
      std::fputs(help, stdout);
      return 0;
    case daemon_command_line::action::version:
      program_print_version(program);
      return 0;
    case daemon_command_line::action::check:
      // Reads the configuration as start-up does, reports, and ends; no lock, so
      // it runs beside the daemon.
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
      return check(line.words);
    case daemon_command_line::action::run:
      break;
  }
  return std::nullopt;
}
