/*
 * Plays an HCI controller from a script. Calls are logged as text with their arguments, and most
 * then answer with the result set for their key, or a success if there is none. Reads instead work
 * through a queue from the front, moving the optional test clock as they go. Opening and reading
 * also mimic a wait under another signal mask: a signal the caller keeps blocked stays pending
 * until such a wait admits it and ends with EINTR.
 */
#include "scripted_controller.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "press.h"

namespace {
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// A wait with wait_mask in force: true when a signal came in (its handler ran).
bool wait_interrupted(const sigset_t& wait_mask) {
  // Looks for a pending signal that the mask admits before switching masks, because the switch
  // alone does not tell whether a handler ran. Setting the mask delivers such a signal before
  // pthread_sigmask returns; the caller's mask is then put back.
  sigset_t pending;
  sigpending(&pending);
  bool let_in = false;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&pending, s) == 1 && sigismember(&wait_mask, s) == 0) let_in = true;
  }
  if (!let_in) return false;
  sigset_t outside;
  pthread_sigmask(SIG_SETMASK, &wait_mask, &outside);  // delivered here
  pthread_sigmask(SIG_SETMASK, &outside, nullptr);
  return true;
}
}  // namespace

hci_result scripted_controller::answer(const std::string& key, hci_result success) const {
  auto it = results.find(key);
  return it == results.end() ? success : it->second;
}

std::string scripted_controller::describe(const hci_filter& f) {
  return format("type=0x%08X events=0x%08X,0x%08X opcode=0x%04X", f.type_mask, f.event_mask[0], f.event_mask[1],
                f.opcode);
}

hci_result scripted_controller::open_dev(int dev_id, const sigset_t& wait_mask) {
  calls.push_back(format("open_dev %d", dev_id));
  if (wait_interrupted(wait_mask)) return {-1, EINTR};
  return answer("open_dev", {socket, 0});
}

hci_result scripted_controller::dev_up(int dd, int dev_id) {
  calls.push_back(format("dev_up %d %d", dd, dev_id));
  return answer("dev_up");
}

hci_result scripted_controller::send_req(int dd, hci_request& r, int timeout_ms) {
  calls.push_back(format("send_req %d ogf=0x%02X ocf=0x%04X event=0x%02X clen=%d rlen=%d timeout=%d", dd, r.ogf, r.ocf,
                         r.event, r.clen, r.rlen, timeout_ms));
  const std::string key = format("send_req/0x%02X", r.ogf);
  if (r.rparam != nullptr && r.rlen > 0) {
    // Zeroes the whole reply, so its first byte, the status, reads as success unless reply_status
    // names another for this key.
    std::memset(r.rparam, 0, static_cast<size_t>(r.rlen));
    auto status = reply_status.find(key);
    if (status != reply_status.end()) static_cast<uint8_t*>(r.rparam)[0] = status->second;
  }
  return answer(key);
}

hci_result scripted_controller::get_filter(int dd, hci_filter& filter) {
  calls.push_back(format("get_filter %d", dd));
  filter = socket_filter;
  return answer("get_filter");
}

hci_result scripted_controller::set_filter(int dd, const hci_filter& filter) {
  calls.push_back(format("set_filter %d ", dd) + describe(filter));
  return answer("set_filter");
}

hci_result scripted_controller::le_set_scan_parameters(int dd, uint8_t type, uint16_t interval, uint16_t window,
                                                       uint8_t own_address_type, uint8_t filter_policy,
                                                       int timeout_ms) {
  calls.push_back(format("le_set_scan_parameters %d type=%d interval=0x%04X window=0x%04X own=%d policy=%d timeout=%d",
                         dd, type, interval, window, own_address_type, filter_policy, timeout_ms));
  return answer("le_set_scan_parameters");
}

hci_result scripted_controller::le_set_scan_enable(int dd, uint8_t enable, uint8_t filter_duplicates, int timeout_ms) {
  calls.push_back(
      format("le_set_scan_enable %d enable=%d dup=%d timeout=%d", dd, enable, filter_duplicates, timeout_ms));
  return answer(format("le_set_scan_enable/%d", enable));
}

hci_result scripted_controller::read(int dd, void* buffer, size_t size, const sigset_t& wait_mask, int timeout_ms,
                                     uint64_t& arrival_ms) {
  calls.push_back(format("read %d size=%zu timeout=%d", dd, size, timeout_ms));
  if (wait_interrupted(wait_mask)) return {-1, EINTR};
  if (reads.empty()) return {-1, EIO};
  if (reads.front().before) {
    reads.front().before();
    // Cleared after its run, since an entry with hold_while can be served many times before it
    // leaves the queue.
    reads.front().before = nullptr;
  }
  if (reads.front().hold_while) {
    const auto now = std::chrono::steady_clock::now();
    if (hold_started == std::chrono::steady_clock::time_point{}) hold_started = now;
    if (now - hold_started < std::chrono::seconds(20) && reads.front().hold_while()) {
      // The short sleep keeps a caller that retries at once from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {-1, ETIMEDOUT};
    }
    hold_started = {};
  }
  scripted_read next = std::move(reads.front());
  reads.pop_front();
  // An entry scripted as a time-out costs the caller's whole timeout, so timeout_ms=500 moves the
  // clock by 500; a negative timeout has no length to add, and wait_ms is used.
  if (clock != nullptr && !next.hold_while) {
    *clock += next.error == ETIMEDOUT && timeout_ms >= 0 ? static_cast<uint64_t>(timeout_ms) : next.wait_ms;
  }
  arrival_ms = next.arrival_ms != 0 ? next.arrival_ms : clock != nullptr ? *clock : press_now_ms();
  if (next.raise_signal != 0) {
    // If the signal is blocked here, raise leaves it pending, and the check below delivers it and
    // fails the read with EINTR. The entry is already off the queue, so its packet is not
    // delivered later.
    std::raise(next.raise_signal);
    if (wait_interrupted(wait_mask)) return {-1, EINTR};
  }
  if (next.error != 0) return {-1, next.error};
  // A packet longer than the buffer is cut to `size` and the rest is dropped.
  const size_t n = std::min(size, next.packet.size());
  std::memcpy(buffer, next.packet.data(), n);
  if (next.raise_after != 0) std::raise(next.raise_after);  // blocked outside the wait: stays pending
  return {static_cast<long>(n), 0};
}

void scripted_controller::close(int dd) { calls.push_back(format("close %d", dd)); }
