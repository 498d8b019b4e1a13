// Applying the configuration and starting and stopping the worker threads. These
// run on whichever thread calls them (main thread, event listeners); none waits
// for a worker thread.
#pragma once

// Clears the four service flags.
void clear_service_flags();

// Selects the volume table, reloads both configuration files (a failed load keeps
// the previous values) and brings the worker threads in line: capture always,
// regulation when enc_enable is not 0.
void apply_config();

// Starts the capture thread unless one exists.
void start_capture();

// Makes sure the capture thread exists, then starts regulation when enc_enable is
// not 0 and stops it when it is 0.
void start_regulation();
