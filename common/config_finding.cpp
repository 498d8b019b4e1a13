/*
 * Turns the results of a configuration check into lines of text and an exit status, and adds the
 * findings that concern a file's form, not its keys. The text-form checks append to a
 * config_report that the caller owns; the print functions only read it. Both printers format
 * findings through config_format_finding, so a finding reads the same under --check and at
 * start-up.
 */
#include "config_finding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "file_handle.h"
#include "text.h"

namespace {

// 0 when nothing is suspect, 1 when something is, 2 when a file cannot be read.
int config_check_status(const config_report& report) {
  int status = 0;
  // The worst finding decides, whatever the order: two suspect values and one unreadable file give
  // 2.
  for (const config_finding& f : report.findings) status = std::max(status, f.unreadable ? 2 : 1);
  return status;
}

// `text` in double quotes, with control characters shown as \xNN.
std::string quoted_value(std::string_view text) {
  std::string q = "\"";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the < 0x20 test;
    // as unsigned it is copied unchanged. A tab becomes \x09.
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
  // A missing key is tested first, so its note wins; a key that is present with empty text gets no
  // note.
  if (!s.present) {
    line += " (not set: the default)";
  } else if (!s.written.empty()) {
    line += " (written " + quoted_value(s.written) + ")";
  }
  return line;
}

}  // namespace

std::string config_format_finding(const config_finding& f) {
  std::string line = f.file + ": ";
  // Without a key, `taken` is itself the whole statement about the file, and `written` is not
  // shown.
  if (f.key.empty()) {
    line += f.taken;
  } else {
    line += f.key + " = " + quoted_value(f.written) + " is taken as " + f.taken;
  }
  if (!f.accepted.empty()) line += "; accepted: " + f.accepted;
  return line;
}

int config_print_check(const config_report& report, std::FILE* out, std::FILE* err) {
  for (const config_setting& s : report.settings) std::fprintf(out, "%s\n", format_setting(s).c_str());
  // Flushed before the findings, so that the settings come first when both streams end in the same
  // terminal or file.
  std::fflush(out);
  for (const config_finding& f : report.findings) std::fprintf(err, "%s\n", config_format_finding(f).c_str());
  const int status = config_check_status(report);
  std::fprintf(out, "%s\n",
               status == 0   ? "configuration ok: nothing suspect"
               : status == 1 ? "configuration suspect: see the lines on standard error"
                             : "configuration unreadable: see the lines on standard error");
  return status;
}

void config_print_startup_findings(const config_report& report, std::FILE* err) {
  for (const config_finding& f : report.findings) {
    if (!f.daemon_reports) std::fprintf(err, "%s\n", config_format_finding(f).c_str());
  }
  std::fflush(err);
}

std::optional<std::string> config_unreadable_reason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // Tested before the open, because opening a folder read-only succeeds.
  if (S_ISDIR(st.st_mode)) return "a folder, not a file";
  // O_NONBLOCK keeps a FIFO without a writer from blocking the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  // Comes after the open, so a device that may not be opened is reported with the open's own
  // error.
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return std::nullopt;
}

void config_check_text_form(const std::string& file, const std::string& text, config_report& report) {
  if (file_starts_with_bom(text.data(), text.size())) {
    report.findings.push_back({file, "", "",
                               "starts with a UTF-8 byte-order mark: the daemon reads past it, "
                               "other readers of the file may not",
                               byte_order_mark_fix, false, false});
  }
  config_check_nul(file, text, report);
  if (const std::optional<std::size_t> binary = text_first_binary_line(text)) {
    // The line number joins the file name, giving for example "volctrl.conf:3: holds bytes...".
    // With both flags false it counts as suspect (status 1) and is also printed at start-up.
    report.findings.push_back({file + ":" + std::to_string(*binary), "", "",
                               "holds bytes that are not text (control characters): not a "
                               "configuration file as an editor writes it",
                               "a text file", false, false});
  }
}

void config_check_nul(const std::string& file, const std::string& text, config_report& report) {
  const std::optional<text_position> nul = text_first_nul(text);
  if (!nul) return;
  report.findings.push_back({file + ":" + std::to_string(nul->line), "", "",
                             "holds a NUL byte (column " + std::to_string(nul->column) +
                                 "): the daemon reads the line only up to it, what follows it on the line is "
                                 "not read",
                             "a text file without NUL bytes", false, false});
}
