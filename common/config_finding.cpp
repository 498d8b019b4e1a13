#include "config_finding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// 0 when nothing is suspect, 1 when something is, 2 when a file cannot be read.
int config_check_status(const config_report& report) {
  int status = 0;
  for (const config_finding& f : report.findings) status = std::max(status, f.unreadable ? 2 : 1);
  return status;
}

// `text` in double quotes, with control characters shown as \xNN.
std::string quoted_value(std::string_view text) {
  std::string q = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      q += escaped;
    } else {
      q += c;
    }
  }
  return q + "\"";
}

// One line, without the newline.
std::string format_setting(const config_setting& s) {
  std::string line = s.file + ": " + s.key + " = " + s.taken;
  if (!s.present) {
    line += " (not set: the default)";
  } else if (!s.written.empty()) {
    line += " (written " + quoted_value(s.written) + ")";
  }
  return line;
}

}  // namespace

std::string format_finding(const config_finding& f) {
  std::string line = f.file + ": ";
  if (f.key.empty()) {
    line += f.taken;
  } else {
    line += f.key + " = " + quoted_value(f.written) + " is taken as " + f.taken;
  }
  if (!f.accepted.empty()) line += "; accepted: " + f.accepted;
  return line;
}

int print_config_check(const config_report& report, std::FILE* out, std::FILE* err) {
  for (const config_setting& s : report.settings) std::fprintf(out, "%s\n", format_setting(s).c_str());
  std::fflush(out);
  for (const config_finding& f : report.findings) std::fprintf(err, "%s\n", format_finding(f).c_str());
  const int status = config_check_status(report);
  std::fprintf(out, "%s\n", status == 0   ? "configuration ok: nothing suspect"
                            : status == 1 ? "configuration suspect: see the lines on standard error"
                                          : "configuration unreadable: see the lines on standard error");
  return status;
}

void print_startup_findings(const config_report& report, std::FILE* err) {
  for (const config_finding& f : report.findings) {
    if (!f.daemon_reports) std::fprintf(err, "%s\n", format_finding(f).c_str());
  }
  std::fflush(err);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string nearest_word(std::string_view word, const std::vector<std::string_view>& known) {
  std::string best;
  std::size_t best_distance = 3;
  for (std::string_view k : known) {
    const std::size_t d = edit_distance(word, k);
    if (d < best_distance) {
      best_distance = d;
      best = k;
    }
  }
  return best;
}

std::string unreadable_reason(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "a folder, not a file";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return "";
}


std::size_t first_binary_line(std::string_view text) {
  std::size_t line = 1;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\n') {
      ++line;
    } else if ((u < 0x20 && std::strchr("\t\r\v\f", c) == nullptr) || u == 0x7f) {
      return line;
    }
  }
  return 0;
}
