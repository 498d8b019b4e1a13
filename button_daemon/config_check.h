// The configuration check of button_daemon: what it takes the "[bluetooth]"
// section of its configuration and the seq log as, and the entries it takes
// otherwise than they were written. The checks print nothing;
// `button_daemon --check` and the start-up report print what they find.
//
// Errors: (d) a check gives its findings in a config_report and cannot fail
// itself (a file it cannot read is a finding); button_check_command gives the
// process's exit status, as config_print_check documents it.
#pragma once

#include <string>
#include <vector>

#include "button_config.h"
#include "config_finding.h"

// The configuration's text, read line by line as the daemon reads it: the
// "[bluetooth]" headers it does not recognise, enable values that read as "no"
// without being a plain no, unknown keys, bind-list entries that are not
// addresses, are lost or appear twice. Other sections belong to other services
// and are left alone.
void button_check_config_text(const std::string& file, const std::string& text, config_report& report);

// The seq log's text: lines that do not parse and values read otherwise than
// written.
void button_check_seq_log_text(const std::string& file, const std::string& text, config_report& report);

// `button_daemon --check [CONFIG]`: prints the report; returns the exit status.
int button_check_command(const std::vector<std::string>& files);

// Start-up: the suspect lines, once, on standard error.
void button_check_report_suspects(const std::string& config_path);
