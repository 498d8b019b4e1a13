// What every program of this project says about itself when asked: its version
// and its help text. A program that is asked prints the answer on standard output
// and exits with status 0 before it touches Redis, the sound card or the radio.
//
// Errors: nothing here fails.
#pragma once

// This build's version: the project's version ("0.1.0"), followed by the git
// revision when it was built from a checkout ("0.1.0 (git 7ef62eb-dirty)").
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
