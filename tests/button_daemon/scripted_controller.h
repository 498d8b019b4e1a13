// A controller whose every answer the test chooses, recording each call with
// its arguments.
//
// Errors: as hci_controller.h: each call gives the hci_result the test scripted
// (a negative value and its errno for a failure); close and describe cannot
// fail (d).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hci_controller.h"

struct scripted_read {
  std::vector<uint8_t> packet;     // delivered when error is 0
  int error = 0;                   // a failed read with this errno; ETIMEDOUT: the whole time-out passed
  int raise_signal = 0;            // raised inside the read's wait, before it returns
  uint64_t wait_ms = 0;            // how long the wait took, on `clock`, when it did not time out
  int raise_after = 0;             // raised once the packet is in: a stop that comes while the daemon is busy
  uint64_t arrival_ms = 0;         // when the packet reached the host; 0: the time on `clock` after the wait
  std::function<void()> before{};  // run when the read is served, before anything else (the world changes)
  // While it holds (and for at most 20 s), the read is a wait in which nothing
  // came (ETIMEDOUT) and stays first in line: for a script that waits on
  // something outside, such as a server coming back. The clock stands still
  // through it, and through the read it finally is.
  std::function<bool()> hold_while{};
};

// The calls that wait do so as ppoll with the given mask would: a signal that the
// mask lets in and that is pending when the wait starts (or is raised during it)
// is delivered, and the call fails with EINTR.

class scripted_controller final : public hci_controller {
 public:
  static constexpr int socket = 7;

  std::vector<std::string> calls;
  // Failures by call: "open_dev", "dev_up", "send_req/0x03" (reset),
  // "send_req/0x08" (LE features), "get_filter", "set_filter",
  // "le_set_scan_enable/0", "le_set_scan_enable/1", "le_set_scan_parameters".
  std::map<std::string, hci_result> results;
  std::map<std::string, uint8_t> reply_status;  // by the send_req keys
  hci_filter socket_filter{0x1234, {0x5678, 0x9ABC}, 0x0DEF};
  std::deque<scripted_read> reads;  // then EIO
  std::chrono::steady_clock::time_point hold_started{};
  uint64_t* clock = nullptr;  // a test's clock in ms, moved on by the reads' waits

  hci_result open_dev(int dev_id, const sigset_t& wait_mask) override;
  hci_result dev_up(int dd, int dev_id) override;
  hci_result send_req(int dd, hci_request& request, int timeout_ms) override;
  hci_result get_filter(int dd, hci_filter& filter) override;
  hci_result set_filter(int dd, const hci_filter& filter) override;
  hci_result le_set_scan_parameters(int dd, uint8_t type, uint16_t interval, uint16_t window, uint8_t own_address_type,
                                    uint8_t filter_policy, int timeout_ms) override;
  hci_result le_set_scan_enable(int dd, uint8_t enable, uint8_t filter_duplicates, int timeout_ms) override;
  hci_result read(int dd, void* buffer, size_t size, const sigset_t& wait_mask, int timeout_ms,
                  uint64_t& arrival_ms) override;
  void close(int dd) override;

  static std::string describe(const hci_filter& f);

 private:
  hci_result answer(const std::string& key, hci_result success = {0, 0}) const;
};
