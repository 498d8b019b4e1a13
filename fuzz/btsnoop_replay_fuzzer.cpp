// The btsnoop replay reader over one capture file: opened as the scanner opens
// it, then read to its end through one of three socket filters, chosen by the
// low byte of the capture's version field (which the reader does not look at)
// modulo 3: 1, the scanner's, for LE Meta events only (the seeds are version 1);
// 2, every event with a command opcode to match; 0, every packet type. Whatever
// the file holds, the reader hands out whole HCI events that pass the filter and
// fit the scanner's buffer, and the end of the file ends it. Through the last
// filter the events are exactly those a plain walk over the file's records finds.
// (One filter per input rather than all three: the reader's walk is the same for
// each, and reading the file is the bulk of the time.)
//
// The capture is in memory (fuzz_support::memory_file); the reader opens it by
// its path as it would a file on the device.
#include <pthread.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hci_controller.h"

namespace {

constexpr size_t event_buffer_size = 260;  // the scanner's

hci_filter le_meta_only() {
  hci_filter f;
  hci_filter_clear(&f);
  hci_filter_set_ptype(HCI_EVENT_PKT, &f);
  hci_filter_set_event(EVT_LE_META_EVENT, &f);
  return f;
}

hci_filter events_of_command(uint16_t opcode) {
  hci_filter f;
  hci_filter_clear(&f);
  hci_filter_set_ptype(HCI_EVENT_PKT, &f);
  hci_filter_all_events(&f);
  hci_filter_set_opcode(opcode, &f);
  return f;
}

hci_filter everything() {
  hci_filter f;
  hci_filter_clear(&f);
  hci_filter_all_ptypes(&f);
  hci_filter_all_events(&f);
  return f;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The HCI events in a capture, record by record: in H4 captures the records whose
// packet is an event, in monitor captures the records of opcode 3 (an event,
// without its type byte). Records too long for an event, and a record the file
// ends inside, hold none; an event needs its code after the type byte.
std::vector<std::vector<uint8_t>> events_in(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> events;
  if (size < 16) return events;
  const uint32_t datalink = be32(data + 12);
  for (size_t at = 16; at + 24 <= size;) {
    const size_t length = be32(data + at + 4);
    const uint32_t flags = be32(data + at + 8);
    const uint8_t* body = data + at + 24;
    if (length > size - at - 24) break;
    at += 24 + length;
    if (length == 0 || length > 258) continue;
    std::vector<uint8_t> event;
    if (datalink == 1002 && body[0] == HCI_EVENT_PKT) event.assign(body, body + length);
    if (datalink == 2001 && (flags & 0xFFFF) == 3) {
      event.push_back(HCI_EVENT_PKT);
      event.insert(event.end(), body, body + length);
    }
    if (event.size() >= 2) events.push_back(std::move(event));
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_support::memory_file capture("capture.btsnoop");
  capture.replace(std::string_view(reinterpret_cast<const char*>(data), size));
  sigset_t wait_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &wait_mask);

  static const hci_filter filters[] = {everything(), le_meta_only(),
                                       events_of_command(cmd_opcode_pack(OGF_HOST_CTL, OCF_RESET))};
  const hci_filter& filter = filters[size >= 12 ? data[11] % 3 : 1];
  auto hci = hci_controller_make_replay(capture.path());
  hci_result r = hci->open_dev(0, wait_mask);
  if (r.value < 0) {
    FUZZ_CHECK(r.error == EINVAL);  // not a capture it can replay
    return 0;
  }
  const int dd = static_cast<int>(r.value);
  hci->set_filter(dd, filter);
  uint8_t event[event_buffer_size];
  std::vector<std::vector<uint8_t>> read;
  uint64_t arrival_ms = 0;
  for (;;) {
    r = hci->read(dd, event, sizeof event, wait_mask, -1, arrival_ms);
    if (r.value < 0) {
      FUZZ_CHECK(r.error == ENODATA);
      break;
    }
    FUZZ_CHECK(r.value >= 1 && static_cast<size_t>(r.value) <= sizeof event);
    FUZZ_CHECK(event[0] == HCI_EVENT_PKT);
    // The kernel's filter, and the replay's after it, looks at the event code's
    // low six bits.
    if (&filter == &filters[1]) FUZZ_CHECK(r.value >= 2 && (event[1] & HCI_FLT_EVENT_BITS) == EVT_LE_META_EVENT);
    read.emplace_back(event, event + r.value);
  }
  hci->close(dd);
  if (&filter == &filters[0]) FUZZ_CHECK(read == events_in(data, size));
  return 0;
}
