#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hci_controller.h"

namespace {

static_assert(sizeof(hci_filter) == 16, "the kernel's HCI socket filter is 16 bytes");

hci_result result_of(long value) { return {value, errno}; }

class bluez_controller final : public hci_controller {
 public:
  hci_result open_dev(int dev_id, const sigset_t&) override {
    const hci_result r = result_of(hci_open_dev(dev_id));
    // Older libbluetooth opens the socket without close-on-exec.
    const int dd = static_cast<int>(r.value);
    if (dd >= 0) fcntl(dd, F_SETFD, fcntl(dd, F_GETFD) | FD_CLOEXEC);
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

  hci_result le_set_scan_parameters(int dd, uint8_t type, uint16_t interval, uint16_t window,
                                    uint8_t own_address_type, uint8_t filter_policy, int timeout_ms) override {
    return result_of(
        hci_le_set_scan_parameters(dd, type, htobs(interval), htobs(window), own_address_type, filter_policy, timeout_ms));
  }

  hci_result le_set_scan_enable(int dd, uint8_t enable, uint8_t filter_duplicates, int timeout_ms) override {
    return result_of(hci_le_set_scan_enable(dd, enable, filter_duplicates, timeout_ms));
  }

  hci_result read(int dd, void* buffer, size_t size, const sigset_t& wait_mask, int timeout_ms) override {
    // Readable (or failed, which the read then reports): the read does not block.
    pollfd p{dd, POLLIN, 0};
    const timespec limit{timeout_ms / 1000, timeout_ms % 1000 * 1000000L};
    const int ready = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &limit, &wait_mask);
    if (ready < 0) return result_of(-1);
    if (ready == 0) return {-1, ETIMEDOUT};
    return result_of(::read(dd, buffer, size));
  }

  void close(int dd) override { hci_close_dev(dd); }
};

}  // namespace

std::unique_ptr<hci_controller> make_bluez_controller() { return std::make_unique<bluez_controller>(); }
