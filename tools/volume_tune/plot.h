// The plot of a run, drawn by gnuplot from one script template.
//
// Errors: (a) plot_draw and plot_draw_svg give false when not done, with one
// line in `error` (without the program's name) that main, the tool's one
// boundary, prints.
// plot_terminal_for gives null for a file name gnuplot has no terminal for (c).
#pragma once

#include <string>
#include <vector>

#include "run.h"

// The gnuplot terminal that writes the format the file name's extension names:
// ".png", ".svg" or ".pdf", in any case; null for any other name.
const char* plot_terminal_for(const std::string& path);

// Draws the run with gnuplot in two panels over one time axis: the room's noise
// level with the range the gain law covers, and the volume level between vol_min
// and vol_max with the mixer changes, and the volume of every candidate over it;
// the title names the recording and the settings. The format follows the
// extension. False with one line in `error` when the plot cannot be made.
[[nodiscard]] bool plot_draw(const tune_result& result, const volume_config& config, const std::string& path,
                             std::string& error, const std::vector<candidate_run>& candidates = {});

// The same plot as an SVG document in `svg`, for a report that carries it.
[[nodiscard]] bool plot_draw_svg(const tune_result& result, const volume_config& config, std::string& svg,
                                 std::string& error, const std::vector<candidate_run>& candidates = {});
