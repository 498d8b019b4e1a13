// The seam at the Bluetooth controller: the few calls the scanner makes, each
// giving its result and the errno it left. The daemon uses the BlueZ library on
// the device, or replays a btsnoop capture when BT_HCI_REPLAY names one; the
// tests script every answer.
//
// The calls that may wait without end (for the input to appear, for the next
// event) take the signal mask to wait with. The scanner keeps its stop signals
// blocked and lets them in only there, atomically with the wait (ppoll): a stop
// that comes while the daemon is busy stays pending and ends the next wait at
// once, instead of landing just before it and waiting with it.
//
// Errors: kept as this module's convention, the BlueZ calls' own: each call gives
// an hci_result, a negative value and the errno it left on failure; the scanner
// decides what each means. close and the makers cannot fail (d): a controller
// that cannot be reached fails its first call, open_dev.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>

struct hci_result {
  long value;  // the call's result; negative when it failed
  int error;   // errno after the call
};

class hci_controller {
 public:
  virtual ~hci_controller() = default;

  // hci_open_dev: the raw HCI socket of controller dev_id. EINTR when a signal
  // let in by wait_mask ended a wait.
  virtual hci_result open_dev(int dev_id, const sigset_t& wait_mask) = 0;
  // ioctl HCIDEVUP on the socket.
  virtual hci_result dev_up(int dd, int dev_id) = 0;
  // hci_send_req: one command and its reply in request.rparam.
  virtual hci_result send_req(int dd, hci_request& request, int timeout_ms) = 0;
  // getsockopt / setsockopt of SOL_HCI, HCI_FILTER.
  virtual hci_result get_filter(int dd, hci_filter& filter) = 0;
  virtual hci_result set_filter(int dd, const hci_filter& filter) = 0;
  virtual hci_result le_set_scan_parameters(int dd, uint8_t type, uint16_t interval, uint16_t window,
                                            uint8_t own_address_type, uint8_t filter_policy, int timeout_ms) = 0;
  virtual hci_result le_set_scan_enable(int dd, uint8_t enable, uint8_t filter_duplicates, int timeout_ms) = 0;
  // One packet from the socket: its length, or negative. Waits with wait_mask in
  // force and for at most timeout_ms (negative: without limit); EINTR when a
  // signal it lets in came first, ETIMEDOUT when no packet came in time.
  // arrival_ms: when the packet reached the host, on the monotonic clock in
  // milliseconds (the kernel's receive time on the device; the moment the record
  // is read in a replay), so that a packet that waited keeps its time.
  virtual hci_result read(int dd, void* buffer, size_t size, const sigset_t& wait_mask, int timeout_ms,
                          uint64_t& arrival_ms) = 0;
  virtual void close(int dd) = 0;
};

// The controller of the device, through libbluetooth.
std::unique_ptr<hci_controller> hci_controller_make_bluez();

// A controller that replays the HCI events of the btsnoop file or FIFO at `path`
// (datalink 1002, H4, or 2001, Linux monitor). A packet arrives when its record
// has been read (the capture's own time stamps are not trusted). Every set-up
// command succeeds;
// the end of the input is a failed read (ENODATA); a FIFO whose writer is there
// but quiet is a controller that reports nothing. Opening a FIFO waits for its writer and
// the capture's header.
std::unique_ptr<hci_controller> hci_controller_make_replay(std::string path);
