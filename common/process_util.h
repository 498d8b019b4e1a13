// Small process-level helpers that both daemons need.
//
// Errors: process_run gives the program's exit status, which its caller judges,
// or -1 when the program could not be started, its line already on standard
// error (the errors_file form leaves that line to its caller).
// process_ignore_sigpipe cannot fail (d).
#pragma once

#include <chrono>
#include <string>
#include <vector>

// A write to a connection whose peer has gone away must come back as an error
// (and a reconnect at the next command), not end the daemon.
void process_ignore_sigpipe();

// Runs a program directly, without a shell, so no argument or path can change
// what is run, and waits for it. The program starts with every signal at its
// default disposition, whatever this process ignores, and with nothing open but
// standard input, output and error: a descriptor of ours that a long-lived child
// (or a service a script starts in the background) kept would keep our Redis
// connections and files alive after we restart. Nor does it get the service
// manager's NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID: those speak for the
// daemon, and a child that used them could tell the manager we are ready, or
// alive, when we are not.
//
// The program ends with this process, however this process ends (SIGKILL to the
// program when we die: the parent-death signal), since nobody would wait for it
// any more; what the program starts in the background does not inherit that and
// goes on.
//
// A file the kernel refuses as no program of its (ENOEXEC: a script without an
// interpreter line) runs as "/bin/sh FILE ARGS...", as execvp would run it: the
// shell reads the file as its script, and the arguments still reach it as they
// are, unparsed.
//
// Returns the program's exit status (128 + signal number when a signal ended
// it), or -1 when it could not be started at all (not there, not executable, no
// /bin/sh for a script without interpreter line), in which case one line naming
// the program and the reason goes to standard error. A script that the shell
// itself cannot read ends with the shell's status (127 when it is not found, 126
// when it cannot be executed), not -1.
int process_run(const std::vector<std::string>& argv);

// The same, waiting at most `time_limit`: a program still running then is
// killed (SIGKILL to that process alone, so a service it started in the
// background on purpose goes on), with one line on standard error naming it,
// and 128 + SIGKILL is returned. The calling thread is thus never held longer
// than the limit and the few milliseconds the kill takes.
int process_run(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit);

// The same with the child's standard input and output on /dev/null and its
// standard error into `errors_file` (created or truncated, mode 0600), for a
// tool whose complaints the caller turns into its own message; a failed start
// is then left to the caller to report.
int process_run(const std::vector<std::string>& argv, const std::string& errors_file);
