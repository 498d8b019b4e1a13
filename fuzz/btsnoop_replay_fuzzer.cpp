// The btsnoop replay reader over one capture file: opened as the scanner opens
// it, then read to its end through three socket filters (the scanner's, for LE
// Meta events only; every event with a command opcode to match; every packet
// type). Whatever the file holds, the reader hands out whole HCI events that
// pass the filter and fit the scanner's buffer, and the end of the file ends it.
#include <pthread.h>

#include <cerrno>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (fuzz_support::private_folder() / "capture.btsnoop").string();
  fuzz_support::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  sigset_t wait_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &wait_mask);

  const hci_filter filters[] = {le_meta_only(), events_of_command(cmd_opcode_pack(OGF_HOST_CTL, OCF_RESET)),
                                everything()};
  for (const hci_filter& filter : filters) {
    auto hci = make_replay_controller(path);
    hci_result r = hci->open_dev(0, wait_mask);
    if (r.value < 0) {
      FUZZ_CHECK(r.error == EINVAL);  // not a capture it can replay
      return 0;
    }
    const int dd = static_cast<int>(r.value);
    hci->set_filter(dd, filter);
    uint8_t event[event_buffer_size];
    for (;;) {
      r = hci->read(dd, event, sizeof event, wait_mask);
      if (r.value < 0) {
        FUZZ_CHECK(r.error == ENODATA);
        break;
      }
      FUZZ_CHECK(r.value >= 1 && static_cast<size_t>(r.value) <= sizeof event);
      FUZZ_CHECK(event[0] == HCI_EVENT_PKT);
      // The kernel's filter, and the replay's after it, looks at the event code's
      // low six bits.
      if (&filter == &filters[0]) FUZZ_CHECK(r.value >= 2 && (event[1] & HCI_FLT_EVENT_BITS) == EVT_LE_META_EVENT);
    }
    hci->close(dd);
  }
  return 0;
}
