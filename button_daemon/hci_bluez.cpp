#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "hci_controller.h"

namespace {

static_assert(sizeof(hci_filter) == 16, "the kernel's HCI socket filter is 16 bytes");

hci_result result_of(long value) { return {value, errno}; }

uint64_t ms_of(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// The kernel's receive time stamp of a packet (HCI_CMSG_TSTAMP, a timeval of the
// wall clock) in microseconds; false when the message carries none. The kernel
// gives two longs, or two 32-bit words to a 32-bit program of a 64-bit kernel.
bool receive_stamp_us(msghdr& message, int64_t& stamp_us) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_HCI || c->cmsg_type != HCI_CMSG_TSTAMP) continue;
    const size_t length = c->cmsg_len - CMSG_LEN(0);
    if (length == 2 * sizeof(int64_t)) {
      int64_t tv[2];
      std::memcpy(tv, CMSG_DATA(c), sizeof tv);
      stamp_us = tv[0] * 1000000 + tv[1];
      return true;
    }
    if (length == 2 * sizeof(int32_t)) {
      int32_t tv[2];
      std::memcpy(tv, CMSG_DATA(c), sizeof tv);
      stamp_us = int64_t{tv[0]} * 1000000 + tv[1];
      return true;
    }
  }
  return false;
}

// When a packet stamped `stamp_us` on the wall clock reached the host, on the
// monotonic clock: now, less the time it waited. A wait that reads negative or
// beyond a minute (the wall clock was set meanwhile) counts as none.
uint64_t arrival_on_monotonic(int64_t stamp_us) {
  timespec mono{}, wall{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t waited_us = static_cast<int64_t>(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000 - stamp_us;
  const uint64_t now = ms_of(mono);
  if (waited_us <= 0 || waited_us > 60 * 1000000) return now;
  const uint64_t waited_ms = static_cast<uint64_t>(waited_us) / 1000u;
  return waited_ms < now ? now - waited_ms : 0;
}

class bluez_controller final : public hci_controller {
 public:
  hci_result open_dev(int dev_id, const sigset_t&) override {
    const hci_result r = result_of(hci_open_dev(dev_id));
    // Older libbluetooth opens the socket without close-on-exec.
    const int dd = static_cast<int>(r.value);
    if (dd >= 0) {
      fcntl(dd, F_SETFD, fcntl(dd, F_GETFD) | FD_CLOEXEC);
      // Each packet with the time it reached the host. Without it (an old
      // kernel) a packet is dated when it is read.
      const int on = 1;
      setsockopt(dd, SOL_HCI, HCI_TIME_STAMP, &on, sizeof on);
    }
    return r;
  }

  hci_result dev_up(int dd, int dev_id) override { return result_of(ioctl(dd, HCIDEVUP, dev_id)); }

  hci_result send_req(int dd, hci_request& request, int timeout_ms) override {
    return result_of(hci_send_req(dd, &request, timeout_ms));
  }

  hci_result get_filter(int dd, hci_filter& filter) override {
    socklen_t length = sizeof filter;
    return result_of(getsockopt(dd, SOL_HCI, HCI_FILTER, &filter, &length));
  }

  hci_result set_filter(int dd, const hci_filter& filter) override {
    return result_of(setsockopt(dd, SOL_HCI, HCI_FILTER, &filter, sizeof filter));
  }

  hci_result le_set_scan_parameters(int dd, uint8_t type, uint16_t interval, uint16_t window, uint8_t own_address_type,
                                    uint8_t filter_policy, int timeout_ms) override {
    return result_of(hci_le_set_scan_parameters(dd, type, htobs(interval), htobs(window), own_address_type,
                                                filter_policy, timeout_ms));
  }

  hci_result le_set_scan_enable(int dd, uint8_t enable, uint8_t filter_duplicates, int timeout_ms) override {
    return result_of(hci_le_set_scan_enable(dd, enable, filter_duplicates, timeout_ms));
  }

  hci_result read(int dd, void* buffer, size_t size, const sigset_t& wait_mask, int timeout_ms,
                  uint64_t& arrival_ms) override {
    // Readable (or failed, which the read then reports): the read does not block.
    pollfd p{dd, POLLIN, 0};
    const timespec limit{timeout_ms / 1000, timeout_ms % 1000 * 1000000L};
    const int ready = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &limit, &wait_mask);
    if (ready < 0) return result_of(-1);
    if (ready == 0) return {-1, ETIMEDOUT};
    iovec part{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int64_t))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    hci_result r = result_of(recvmsg(dd, &message, 0));
    if (r.value < 0 && r.error == ENOTSOCK) {  // not a socket (a test's pipe): no stamp
      message.msg_controllen = 0;
      r = result_of(::read(dd, buffer, size));
    }
    if (r.value < 0) return r;
    int64_t stamp_us = 0;
    if (receive_stamp_us(message, stamp_us)) {
      arrival_ms = arrival_on_monotonic(stamp_us);
    } else {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      arrival_ms = ms_of(now);
    }
    return r;
  }

  void close(int dd) override { hci_close_dev(dd); }
};

}  // namespace

std::unique_ptr<hci_controller> hci_controller_make_bluez() { return std::make_unique<bluez_controller>(); }
