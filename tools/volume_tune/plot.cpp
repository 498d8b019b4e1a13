#include "plot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config.h"
#include "file_handle.h"
#include "process_util.h"
#include "report.h"
#include "volume_law.h"

namespace {

// The script, with {name} for what each run fills in: only numbers and words of
// our own. Text that came from outside (a file or folder name, a --compare
// setting) never becomes script, where a line break would end a string and start
// a command: gnuplot runs in the scratch folder named by ARG1 and writes there
// under a name of ours; the titles arrive as ARG2 (the plot's) and ARG3 on (the
// candidates'), string variables that gnuplot does not parse.
// Above, the room; below, the volume. Data files: windows (time noise_db),
// evaluations (time trend level target mixer mixer_set mixer_changed), levels
// (the volume as a step line) and one per candidate like levels.
constexpr const char* script_template =
    R"(cd ARG1
# A title's first line, and what follows it: a candidate's title takes a key
# entry per line, as gnuplot does not make room for a title of several.
first(s) = strstrt(s, "\n") > 0 ? s[1:strstrt(s, "\n") - 1] : s
rest(s) = strstrt(s, "\n") > 0 ? s[strstrt(s, "\n") + 1:] : ""
set terminal {terminal} noenhanced size {size} font 'sans,10'{background}
set output {output}
set multiplot title ARG2 font 'sans,12'
set lmargin at screen 0.07
set rmargin at screen 0.72
set xrange [0:{end}]
set grid
set key at screen 0.735, screen 0.88 left top Left reverse samplen 2 spacing 1.1
set tmargin at screen 0.88
set bmargin at screen 0.51
set format x ''
unset xlabel
set ylabel 'room noise (dBFS)'
set yrange [-100:0]
set ytics 10
set object 1 rect from graph 0, first {law_floor} to graph 1, first {law_top} fc rgb {gain_law_colour} fs solid 0.45 noborder behind
set label 1 'within it the gain runs from 60 to 90;' at screen 0.737, screen 0.76 tc rgb '#555555'
set label 2 'louder windows give 90, quieter ones' at screen 0.737, screen 0.735 tc rgb '#555555'
set label 3 'count as no value in the history' at screen 0.737, screen 0.71 tc rgb '#555555'
set label 4 "{table}" at screen 0.737, screen 0.675 font 'monospace,8' tc rgb '#333333'
plot {windows} using 1:2 with steps lc rgb '#1f77b4' title 'noise level, each 0.8 s window', \
     {evaluations} using 1:2 with steps lw 2 lc rgb '#08306b' title 'noise trend, each evaluation (3 s)', \
     NaN with boxes fs solid 0.45 noborder fc rgb {gain_law_colour} title 'the gain law: {law_floor} to {law_top} dBFS'
unset object 1
unset label
set tmargin at screen 0.49
set bmargin at screen 0.08
set key at screen 0.735, screen 0.49
set format x '%g'
set xlabel 'time ({unit})'
set ylabel 'volume level ({lowest_level}-{highest_level})'
set yrange [{lowest_level}:{level_axis_top}]
set ytics 5
set arrow 1 from graph 0, first {vol_max} to graph 1, first {vol_max} nohead dt 2 lw 1.5 lc rgb '#d62728'
set arrow 2 from graph 0, first {vol_min} to graph 1, first {vol_min} nohead dt 2 lw 1.5 lc rgb '#1f77b4'
set label 1 'vol_max {vol_max}' at graph 0.995, first {vol_max} right offset 0,0.7 tc rgb '#d62728'
set label 2 'vol_min {vol_min}' at graph 0.995, first {vol_min} right offset 0,-0.8 tc rgb '#1f77b4'
plot {levels} using 1:2 with steps lw 2.5 lc rgb '#2ca02c' title 'volume level', \
     {evaluations} using 1:4 with steps dt 3 lc rgb '#7f7f7f' title 'target level (the trend as a level)', \
     {evaluations} using 1:($7 > 0 ? $3 : NaN) with points pt 9 ps 1.3 lc rgb '#d62728' title '{changed_title}', \
     {evaluations} using 1:($6 > 0 && $7 == 0 ? $3 : NaN) with points pt 1 ps 0.8 lc rgb '#d62728' title 'mixer sent again (rise capped)'{more_plots}{on_top}
unset multiplot
)";

// The candidates' volume lines: each in a colour of its own, dashed, beneath nothing.
constexpr const char* candidate_template = R"(, \
     {file} using 1:2 with steps lw 1.5 dt {dash} lc rgb '{colour}' title first(ARG{title}){continued})";
// One more line of a candidate's title, beside no line at all.
constexpr const char* continued_template = R"(, \
     NaN with lines lc rgb '#ffffff' title first({lines}))";
// gnuplot hands a script nine arguments: the folder, the title and the candidates.
static_assert(max_candidates + 2 <= 9);
constexpr const char* candidate_colours[] = {"#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf", "#bcbd22"};

// The run's own volume once more, over the candidates' lines: theirs are the
// alternatives, its is what the configuration does.
constexpr const char* on_top_template = R"(, \
     {levels} using 1:2 with steps lw 2.5 lc rgb '#2ca02c' notitle)";

// The mixer values themselves, beside the changes.
constexpr const char* value_labels_template = R"(, \
     {evaluations} using 1:($7 > 0 ? $3 : NaN):(sprintf('%d', $5)) with labels left offset 0.7,0.2 font 'sans,8' tc rgb '#d62728' notitle)";

// `text` with every {name} of `values` replaced; what is put in is not looked at again.
std::string fill(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find('{', at);
    const std::size_t close = open == std::string::npos ? open : text.find('}', open);
    const auto value = close == std::string::npos ? values.end() : values.find(text.substr(open + 1, close - open - 1));
    if (value == values.end()) {
      const std::size_t upto = open == std::string::npos ? text.size() : open + 1;
      out.append(text, at, upto - at);
      at = upto;
      continue;
    }
    out.append(text, at, open - at);
    out += value->second;
    at = close + 1;
  }
  return out;
}

// A number as the script has always written them (an ostream's default).
template <typename T>
std::string number(T value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// A level in dBFS as the documents write the law's: one decimal.
std::string db_number(double db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", db);
  return text;
}

// A candidate's title in the key, whole: its settings broken after a comma
// where a line would pass the key's width.
std::string key_title(std::size_t index, const std::string& settings) {
  constexpr std::size_t width = 30;
  std::string title = std::to_string(index) + ": ";
  std::size_t line_start = 0;
  std::istringstream items(settings);
  bool first = true;
  for (std::string item; std::getline(items, item, ',');) {
    if (!first && title.size() - line_start + item.size() + 1 > width) {
      title += ",\n   ";
      line_start = title.size() - 3;
    } else if (!first) {
      title += ",";
    }
    title += item;
    first = false;
  }
  return title;
}

// The figures of the run and of each candidate, as lines of a label: numbers and
// our own words only.
std::string figures_table(const tune_result& result, const volume_config& config,
                          const std::vector<candidate_run>& candidates) {
  char line[128];
  std::snprintf(line, sizeof line, "%-5s%8s%8s%9s%6s", "", "at_min", "at_max", "chg/min", "mean");
  std::string table = line;
  auto add = [&](const std::string& name, const std::vector<evaluation_row>& evaluations, const volume_config& c) {
    const tune_summary s = report_summary(evaluations, result.seconds, c);
    std::snprintf(line, sizeof line, "\\n%-5s%7.1f%%%7.1f%%%9.2f%6.1f", name.c_str(), 100 * s.share_at_min,
                  100 * s.share_at_max, s.changes_per_minute, s.mean_level);
    table += line;
  };
  add("run", result.evaluations, config);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    add(std::to_string(i + 1), candidates[i].evaluations, candidates[i].candidate.config);
  }
  return table;
}

// A recording's name in the title: a line break or another control character
// would bend the title's layout, and quotes, backslashes and backquotes have
// always read as '?' there.
std::string title_safe(const std::string& text) {
  std::string safe;
  for (char c : text) {
    const bool special = c == '"' || c == '\\' || c == '`' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    safe += special ? '?' : c;
  }
  return safe;
}

// A folder under /tmp, removed with its contents when the owner goes.
struct scratch_dir {
  std::filesystem::path path;
  scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "volume_tune.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~scratch_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::string find_in_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// What gnuplot said, as one line without its script's name: the message of its
// first "line N:" complaint, else its last line.
std::string gnuplot_complaint(const std::string& errors) {
  std::ifstream in(errors);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" line ");
    const auto colon = line.find(": ", at == std::string::npos ? 0 : at);
    if (at != std::string::npos && colon != std::string::npos && line.rfind('"', 0) == 0) {
      return line.substr(colon + 2);
    }
    if (line.find_first_not_of(" \t^") != std::string::npos) last = line;
  }
  const auto text = last.find_first_not_of(" \t");
  return text == std::string::npos ? "" : last.substr(text);
}

// The volume as a step line from the start level through every evaluation to the end.
void write_levels(const std::filesystem::path& file, int32_t start_level,
                  const std::vector<evaluation_row>& evaluations, double seconds, double unit) {
  std::ofstream l(file);
  l << 0 << ' ' << start_level << '\n';
  for (const evaluation_row& r : evaluations) l << r.time / unit << ' ' << r.level << '\n';
  l << seconds / unit << ' ' << (evaluations.empty() ? start_level : evaluations.back().level) << '\n';
}

// Everything `in` holds, written to `out`. False with errno when not done.
bool copy_all(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = write(out, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno != EINTR) return false;
      written += std::max<ssize_t>(w, 0);
    }
  }
}

// Moves gnuplot's finished file `from` to `to` in one step, so that `to` never
// holds half a plot: a rename, or across file systems a copy into a file of our
// own beside `to` that is then renamed over it. A name that is a link is
// followed, so the file it points at gets the plot as it would by writing to it.
// `mode`: the permissions the file ends with. False with `error` when not done;
// nothing of ours is left then.
bool move_into_place(const std::filesystem::path& from, const std::string& to, mode_t mode, std::string& error) {
  auto fault = [&] {
    error = "cannot write the plot '" + to + "': " + std::strerror(errno);
    return false;
  };
  std::error_code ec;
  std::filesystem::path target(to);
  if (std::filesystem::is_symlink(target, ec)) target = std::filesystem::weakly_canonical(target, ec);
  if (ec) target = to;
  if (std::rename(from.c_str(), target.c_str()) == 0) return chmod(target.c_str(), mode) == 0 || fault();
  if (errno != EXDEV) return fault();

  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::string copy = (folder / ".volume_tune-plot.XXXXXX").string();
  unique_fd out(mkostemp(copy.data(), O_CLOEXEC));
  if (out.get() < 0) return fault();
  const unique_fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  const bool copied = in.get() >= 0 && copy_all(in.get(), out.get()) && fchmod(out.get(), mode) == 0 &&
                      fsync(out.get()) == 0 && close(out.release()) == 0 &&
                      std::rename(copy.c_str(), target.c_str()) == 0;
  if (copied) return true;
  fault();
  std::remove(copy.c_str());
  return false;
}

}  // namespace

const char* plot_terminal_for(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  auto is = [&](const char* want) {
    return std::equal(ext.begin(), ext.end(), want, want + std::strlen(want),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  if (is(".png")) return "pngcairo";
  if (is(".svg")) return "svg";
  if (is(".pdf")) return "pdfcairo";
  return nullptr;
}

bool plot_draw(const tune_result& result, const volume_config& config, const std::string& path, std::string& error,
               const std::vector<candidate_run>& candidates) {
  const char* terminal = plot_terminal_for(path);
  if (terminal == nullptr) {
    error = "cannot plot to '" + path + "': the name must end in .png, .svg or .pdf";
    return false;
  }
  const std::string gnuplot = find_in_path("gnuplot");
  if (gnuplot.empty()) {
    error = "gnuplot is not installed (Debian package gnuplot-nox)";
    return false;
  }
  if (candidates.size() > max_candidates) {
    error = "cannot plot more than " + std::to_string(max_candidates) + " candidates";
    return false;
  }
  // Found out here, in our words, rather than from gnuplot.
  struct stat before {};
  const bool existed = stat(path.c_str(), &before) == 0;
  {
    file_ptr probe(std::fopen(path.c_str(), "a"));
    if (!probe) {
      error = "cannot write the plot '" + path + "': " + std::strerror(errno);
      return false;
    }
  }
  auto fail = [&](const std::string& why) {
    error = why;
    if (!existed) std::remove(path.c_str());
    return false;
  };
  scratch_dir dir;
  if (dir.path.empty()) return fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  // The script names these relative to the scratch folder, where gnuplot runs.
  const auto windows = dir.path / "windows.dat";
  const auto evaluations = dir.path / "evaluations.dat";
  const auto levels = dir.path / "levels.dat";
  const auto drawn = dir.path / "plot";
  const auto script = dir.path / "plot.gp";
  const auto errors = dir.path / "gnuplot.err";

  // Past ten minutes the time axis counts minutes.
  const bool minutes = result.seconds > 600;
  const double unit = minutes ? 60.0 : 1.0;
  int changes = 0;
  {
    std::ofstream w(windows), e(evaluations);
    for (const window_row& r : result.windows) w << r.time / unit << ' ' << r.noise_db << '\n';
    int32_t sent = -1;
    for (const evaluation_row& r : result.evaluations) {
      const bool changed = r.mixer_set && r.mixer_value != sent;
      if (r.mixer_set) sent = r.mixer_value;
      e << r.time / unit << ' ' << r.trend << ' ' << r.level << ' ' << r.target << ' ' << r.mixer_value << ' '
        << (r.mixer_set ? 1 : 0) << ' ' << (changed ? 1 : 0) << '\n';
      changes += changed ? 1 : 0;
    }
  }
  write_levels(levels, config.volume_level, result.evaluations, result.seconds, unit);

  // gnuplot -c SCRIPT ARG1...: the folder, the title, the candidates' titles.
  std::vector<std::string> command = {gnuplot, "-c", script.string(), dir.path.string(), ""};
  std::string more_plots;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string file = "candidate" + std::to_string(i + 1) + ".dat";
    const candidate_run& c = candidates[i];
    write_levels(dir.path / file, c.candidate.config.volume_level, c.evaluations, result.seconds, unit);
    command.push_back(key_title(i + 1, c.candidate.settings));
    const std::string arg = "ARG" + number(command.size() - 3);
    std::string continued;
    std::string lines = arg;
    for (std::size_t n = std::count(command.back().begin(), command.back().end(), '\n'); n > 0; --n) {
      lines = "rest(" + lines + ")";
      continued += fill(continued_template, {{"lines", lines}});
    }
    more_plots += fill(candidate_template, {{"file", "'" + file + "'"},
                                            {"dash", number(i % 4 + 2)},
                                            {"colour", candidate_colours[i % std::size(candidate_colours)]},
                                            {"title", number(command.size() - 3)},
                                            {"continued", continued}});
  }
  // The mixer values themselves while they stay readable.
  const bool labelled = changes > 0 && changes <= 24;
  const std::string evaluations_file = "'" + evaluations.filename().string() + "'";
  if (labelled) more_plots += fill(value_labels_template, {{"evaluations", evaluations_file}});

  const std::string name = std::filesystem::path(result.recording).filename().string();
  std::ostringstream title;
  title << "volume_tune: " << (name.empty() ? "recording" : title_safe(name)) << " ("
        << report_clock_text(result.seconds) << "), offset "
        << report_offset_text(result.offset_given, result.offset_db) << "\n"
        << "enc_enable " << config_enc_enable_name(config.enc_enable) << ", enc_value " << config.enc_value
        << ", vol_min " << config.vol_min << ", vol_max " << config.vol_max << ", volume table "
        << (result.table_name.empty() ? "default" : result.table_name) << ", start level " << config.volume_level;
  const bool svg = std::string(terminal) == "svg";
  const std::map<std::string, std::string> values = {
      {"terminal", terminal},
      {"size", std::string(terminal) == "pdfcairo" ? "11in,7.5in" : "1100,750"},
      {"background", svg ? " background '#ffffff'" : ""},
      {"output", "'" + drawn.filename().string() + "'"},
      {"end", number(std::max(result.seconds / unit, 1e-3))},
      {"gain_law_colour", "'#fdd49e'"},
      {"law_floor", db_number(volume_law_floor_dbfs)},
      {"law_top", db_number(volume_law_top_dbfs)},
      {"lowest_level", number(volume_law_lowest_level)},
      {"highest_level", number(volume_law_highest_level)},
      {"level_axis_top", number(volume_law_highest_level + 1)},
      {"windows", "'" + windows.filename().string() + "'"},
      {"evaluations", evaluations_file},
      {"levels", "'" + levels.filename().string() + "'"},
      {"unit", minutes ? "min" : "s"},
      {"vol_max", number(config.vol_max)},
      {"vol_min", number(config.vol_min)},
      {"changed_title", labelled ? "mixer changed, with its value" : "mixer changed"},
      {"more_plots", more_plots},
      {"on_top", candidates.empty() ? "" : fill(on_top_template, {{"levels", "'" + levels.filename().string() + "'"}})},
      {"table", figures_table(result, config, candidates)},
  };
  {
    std::ofstream s(script);
    s << fill(script_template, values);
  }
  command[4] = title.str();
  const int status = process_run(command, errors.string());
  if (status != 0) {
    std::string said = gnuplot_complaint(errors.string());
    const std::string folder = dir.path.string();
    for (auto at = said.find(folder); at != std::string::npos; at = said.find(folder))
      said.erase(at, folder.size() + 1);
    return fail("gnuplot could not draw the plot '" + path + "'" +
                (status < 0     ? ": it did not start"
                 : said.empty() ? " (status " + std::to_string(status) + ")"
                                : ": " + said));
  }
  // What gnuplot's own fopen would have left: the file's mode kept, a new one
  // as the umask says.
  mode_t mode = before.st_mode & 07777;
  if (!existed) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::string why;
  if (!move_into_place(drawn, path, mode, why)) return fail(why);
  return true;
}

bool plot_draw_svg(const tune_result& result, const volume_config& config, std::string& svg, std::string& error,
                   const std::vector<candidate_run>& candidates) {
  scratch_dir dir;
  if (dir.path.empty()) {
    error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  const std::filesystem::path file = dir.path / "plot.svg";
  if (!plot_draw(result, config, file.string(), error, candidates)) return false;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  svg = text.str();
  return true;
}
