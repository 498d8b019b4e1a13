// What every program of this project says about itself when asked: its version
// and its help text. A program that is asked prints the answer on standard output
// and exits with status 0 before it touches Redis, the sound card or the radio.
//
// Errors: (d) nothing here fails; program_version's text is never null, and
// program_answer_help_or_version says whether it answered.
#pragma once

// This build's version, the one its packages carry: the release ("0.2.0") and,
// for a build after the release's commit, the commits since and the commit built
// ("0.2.0+3.gabc1234", ".dirty" after it with uncommitted changes);
// cmake/version.cmake derives it.
const char* program_version();

// The version line a program prints for -V/--version: "<name> <version>".
void program_print_version(const char* name);

// Answers a first and only argument "-h"/"--help" (prints `help`) or
// "-V"/"--version" (prints the version line), and then returns true: the caller
// returns 0 from main at once. Any other command line is left to the program and
// gives false.
bool program_answer_help_or_version(int argc, char** argv, const char* name, const char* help);

// The help texts of the two daemons.
extern const char* const volume_daemon_help;
extern const char* const button_daemon_help;
