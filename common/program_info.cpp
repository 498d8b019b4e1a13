/*
 * Answers the help and version options from text built into the program. The caller passes its
 * arguments, its own name and a help text; a match is printed and flushed on standard output, and
 * the returned true tells the caller to stop there. The version line and the version accessor
 * share one string, so they cannot disagree.
 */
#include "program_info.h"

#include <cstdio>
#include <cstring>

#include "program_revision.h"

const char* program_version() { return PROGRAM_VERSION; }

void program_print_version(const char* name) { std::printf("%s %s\n", name, program_version()); }

bool program_answer_help_or_version(int argc, char** argv, const char* name, const char* help) {
  // argc counts the program name, so 2 means exactly one argument, and argv[1] is read only then.
  // "--check --help" makes argc 3 and is left to the program.
  if (argc != 2) return false;
  const char* word = argv[1];
  if (std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0) {
    // fputs prints the text as it stands: a percent sign needs no doubling, and no line break is
    // added, so each help text ends with its own.
    std::fputs(help, stdout);
  } else if (std::strcmp(word, "-V") == 0 || std::strcmp(word, "--version") == 0) {
    program_print_version(name);
  } else {
    // A word such as "debug" ends here with nothing printed.
    return false;
  }
  // Pushes the answer out of stdio's buffer before the caller goes on. The result is not looked
  // at: true means the option was recognised, not that the output arrived.
  std::fflush(stdout);
  return true;
}

// A const pointer at namespace scope is local to its source file unless declared extern first; the
// header's declaration is what lets other files link to it.
const char* const volume_daemon_help =
    "usage: volume_daemon [debug]\n"
    "       volume_daemon --check [VOLCTRL [SPEAKER]]\n"
    "Keeps the speaker volume in step with the room's noise: captures the microphones,\n"
    "publishes noise and voice levels in the Redis hash noise_check and moves the\n"
    "mixer's Master control within the bounds of /oem/etc/volctrl.conf.\n"
    "\n"
    "  debug          also print every received message and one line per metering\n"
    "                 window and per evaluation\n"
    "  --check        read the configuration as start-up does (the files given, or\n"
    "                 the device's), print what each key is taken as and one line\n"
    "                 per suspect value, and exit: 0 nothing suspect, 1 something\n"
    "                 suspect, 2 a file cannot be read\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Reads /oem/etc/volctrl.conf and /etc/speaker.conf, talks to Redis on\n"
    "/tmp/redis.sock, runs once per device (/var/run/volume_daemon.lock). With\n"
    "DEVICE_ROOT=DIR every device path is looked up under DIR. Other words and\n"
    "options are ignored.\n"
    "See volume_daemon(8) and volctrl.conf(5).\n";

const char* const button_daemon_help =
    "usage: button_daemon [CONFIG]\n"
    "       button_daemon --check [CONFIG]\n"
    "Turns presses of bound Bluetooth LE buttons into events on the Redis lists\n"
    "bluetooth-channel and writelog-channel.\n"
    "\n"
    "  CONFIG         the configuration file (default /oem/etc/schedule.conf)\n"
    "  --check        read the configuration and the seq log as start-up does, print\n"
    "                 what each is taken as and one line per suspect value, and exit:\n"
    "                 0 nothing suspect, 1 something suspect, 2 a file cannot be read\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Environment: BT_DEBUG and BT_DEBUG_ALL add debug lines on standard error;\n"
    "BT_HCI_REPLAY=FILE replays a btsnoop capture instead of the controller;\n"
    "DEVICE_ROOT=DIR looks every device path up under DIR.\n"
    "Keeps the last sequence number of each button in /oem/etc/bluetooth_log.conf;\n"
    "runs once per device (/var/run/button_daemon.lock). Other words and options\n"
    "are ignored.\n"
    "See button_daemon(8) and schedule.conf(5).\n";
