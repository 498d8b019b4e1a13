// volume_tune: what volume_daemon would do with a recording of a room under a
// given configuration. The tool's modules, in reading order:
//   command_line  options, --help, the checks before the analysis, the configurations
//   recording     the file as the microphone array delivers audio, its level offset
//   run           metering once, regulation per configuration, calibration
//   report        progress, warnings, the report, the comparison, CSV, the HTML report
//   plot          the gnuplot script template and its run
//   recommend     the search of the settings for the installer's goals, and the
//                 volctrl.conf it writes
// Each module's functions carry its name as prefix (recording_, run_, report_,
// plot_, recommend_), but for command_line's, named after the tool (tune_); each header
// says how its functions fail.
//
// Errors: this header declares nothing of its own.
#pragma once

#include "command_line.h"
#include "plot.h"
#include "recommend.h"
#include "recording.h"
#include "report.h"
#include "run.h"
