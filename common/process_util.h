// Small process-level helpers that both daemons need.
#pragma once

#include <string>
#include <vector>

// A write to a connection whose peer has gone away must come back as an error
// (and a reconnect at the next command), not end the daemon.
void ignore_sigpipe();

// Runs a program directly, without a shell, so no argument or path can change
// what is run. The program starts with every signal at its default disposition,
// whatever this process ignores. Waits for it. Returns its exit status (128 +
// signal number when a signal ended it), or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);
