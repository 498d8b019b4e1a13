// The btsnoop replay reads its input a buffer at a time: records that straddle
// the buffer's end, records too long for an event that span several buffers, and
// a FIFO that delivers a record in pieces across time-outs all give the same
// events, in order, as a plain walk over the capture.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_handle.h"
#include "hci_controller.h"
#include "hci_packets.h"
#include "test_support.h"

namespace {

using namespace hci_packets;

hci_filter every_event() {
  hci_filter f;
  hci_filter_clear(&f);
  hci_filter_set_ptype(HCI_EVENT_PKT, &f);
  hci_filter_all_events(&f);
  return f;
}

sigset_t current_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

// Every event the replay of `path` hands out, until the end of its input.
std::vector<bytes> replay_all(const std::string& path) {
  auto hci = hci_controller_make_replay(path);
  const sigset_t mask = current_mask();
  const hci_result opened = hci->open_dev(0, mask);
  EXPECT_GE(opened.value, 0);
  if (opened.value < 0) return {};
  const int dd = static_cast<int>(opened.value);
  hci->set_filter(dd, every_event());
  std::vector<bytes> events;
  uint8_t event[260];
  uint64_t arrival = 0;
  for (;;) {
    const hci_result r = hci->read(dd, event, sizeof event, mask, -1, arrival);
    if (r.value < 0) {
      EXPECT_EQ(r.error, ENODATA);
      break;
    }
    events.emplace_back(event, event + r.value);
  }
  hci->close(dd);
  return events;
}

bytes numbered_event(uint32_t n) {
  return le_meta_event(0x7F, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16)});
}

// A packet that is no event and too long for one: dropped as it streams past.
bytes long_acl(size_t length) {
  bytes packet(length, 0x5A);
  packet[0] = HCI_ACLDATA_PKT;
  return packet;
}

struct replay_case {
  const char* name;
  datalink link;
  std::vector<bytes> packets;  // given as H4 packets
};

TEST(HciReplay, RecordsAcrossBufferEndsAndLongRecordsGiveTheCapturesEvents) {
  std::vector<bytes> many;  // ~30 bytes a record: some straddle every 64 KiB
  for (uint32_t n = 0; n < 9000; ++n) many.push_back(numbered_event(n));
  std::vector<bytes> with_long = {numbered_event(1), long_acl(200000), numbered_event(2), long_acl(65536 - 24),
                                  numbered_event(3), long_acl(259),    numbered_event(4)};
  const replay_case cases[] = {
      {"many small records, H4", datalink::h4, many},
      {"many small records, monitor", datalink::monitor, many},
      {"records longer than the buffer between events", datalink::h4, with_long},
  };
  test_support::temp_dir dir;
  for (const replay_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / "capture.btsnoop").string();
    test_support::write_file(path, btsnoop_file(c.link, c.packets));
    std::vector<bytes> expected;
    for (const bytes& p : c.packets) {
      if (p[0] == HCI_EVENT_PKT) expected.push_back(p);
    }
    EXPECT_EQ(replay_all(path), expected);
  }
}

// A record that comes in two pieces with a pause between them: the read that
// times out in the middle gives ETIMEDOUT, and the next one the whole event.
TEST(HciReplay, ARecordCutByATimeOutIsTakenUpWhereItStopped) {
  test_support::temp_dir dir;
  const std::string path = (dir.path() / "hci.fifo").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto hci = hci_controller_make_replay(path);
  unique_fd writer(open(path.c_str(), O_RDWR | O_CLOEXEC));  // read-write: the open does not wait
  ASSERT_GE(writer.get(), 0);
  const std::string header = btsnoop_header(datalink::h4);
  const std::string record = btsnoop_record(datalink::h4, numbered_event(7));
  ASSERT_EQ(write(writer.get(), header.data(), header.size()), static_cast<ssize_t>(header.size()));
  const sigset_t mask = current_mask();
  const hci_result opened = hci->open_dev(0, mask);
  ASSERT_GE(opened.value, 0);
  const int dd = static_cast<int>(opened.value);
  hci->set_filter(dd, every_event());
  uint8_t event[260];
  uint64_t arrival = 0;
  for (const size_t cut : {size_t{10}, size_t{30}}) {  // inside the record header, inside the body
    SCOPED_TRACE(cut);
    ASSERT_EQ(write(writer.get(), record.data(), cut), static_cast<ssize_t>(cut));
    hci_result r = hci->read(dd, event, sizeof event, mask, 20, arrival);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.error, ETIMEDOUT);
    ASSERT_EQ(write(writer.get(), record.data() + cut, record.size() - cut), static_cast<ssize_t>(record.size() - cut));
    r = hci->read(dd, event, sizeof event, mask, 1000, arrival);
    ASSERT_GT(r.value, 0);
    EXPECT_EQ(bytes(event, event + r.value), numbered_event(7));
  }
  hci->close(dd);
}

}  // namespace
