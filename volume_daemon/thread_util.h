// Starting detached worker threads.
//
// Errors: (a) `bool`, false when the thread could not be created; the caller says
// so: on standard output in the lines the daemon has always printed for its
// listener, capture and regulation threads, on standard error for the
// supervision thread.
#pragma once

#include <system_error>
#include <thread>

// Runs `entry` on a new detached thread. False when the thread could not be
// created (nothing is then done with it).
template <typename F>
[[nodiscard]] bool thread_start_detached(F entry) {
  try {
    std::thread(entry).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}
