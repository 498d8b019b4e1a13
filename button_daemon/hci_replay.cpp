// Replays the HCI events of a btsnoop capture as if a controller sent them, so
// the daemon runs end to end on a machine without Bluetooth and a capture taken
// on a device can be fed through it again. The input is read as it arrives, so
// a FIFO fed over time works too.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "file_handle.h"
#include "hci_controller.h"

namespace {

constexpr uint32_t datalink_h4 = 1002;       // HCI UART: packet type byte, then the packet
constexpr uint32_t datalink_monitor = 2001;  // Linux monitor: opcode in the flags, no type byte
constexpr uint16_t monitor_event_packet = 3;

constexpr size_t file_header_size = 16;
constexpr size_t record_header_size = 24;
// Type byte, event code, parameter length and 255 parameter bytes.
constexpr size_t max_event_packet = 258;
// The input is read this much at a time (whatever a FIFO holds, up to this)...
constexpr size_t input_buffer_size = 64 * 1024;
// ... or less for a smaller file, but always a record header and an event.
constexpr size_t min_buffer_size = 512;
static_assert(min_buffer_size >= record_header_size + max_event_packet);

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// What the kernel's raw HCI socket lets through its filter.
bool passes(const hci_filter& filter, const uint8_t* packet, size_t length) {
  const unsigned type = packet[0] & HCI_FLT_TYPE_BITS;
  if ((filter.type_mask & (1u << type)) == 0) return false;
  if (packet[0] != HCI_EVENT_PKT) return true;
  if (length < 2) return false;
  const unsigned event = packet[1] & HCI_FLT_EVENT_BITS;
  if ((filter.event_mask[event >> 5] & (1u << (event & 31))) == 0) return false;
  if (filter.opcode == 0) return true;
  // Command Complete and Command Status name their command at different places.
  size_t at = 0;
  if (packet[1] == EVT_CMD_COMPLETE) at = 4;
  if (packet[1] == EVT_CMD_STATUS) at = 5;
  if (at == 0) return true;
  if (length < at + 2) return false;
  return (packet[at] | (packet[at + 1] << 8)) == filter.opcode;
}

class replay_controller final : public hci_controller {
 public:
  explicit replay_controller(std::string path) : path_(std::move(path)) {}

  hci_result open_dev(int, const sigset_t& wait_mask) override {
    // Not blocking, so that waiting for a FIFO's writer happens in `more`, where a
    // stop signal can end it.
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {-1, errno};
    input_.reset(fd);
    // A capture file smaller than the buffer gets a buffer of its size.
    struct stat st {};
    capacity_ = input_buffer_size;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < input_buffer_size)
      capacity_ = std::max(static_cast<size_t>(st.st_size) + 1, min_buffer_size);
    buffer_.reset(new uint8_t[capacity_]);
    at_ = end_ = 0;
    at_header_ = true;
    skip_ = 0;
    const hci_result r = need(file_header_size, wait_mask, nullptr);
    if (r.value < 0 && r.error == EINTR) {
      input_.reset();
      return r;
    }
    if (r.value == 0 && std::memcmp(buffer_.get() + at_, "btsnoop\0", 8) == 0)
      datalink_ = be32(buffer_.get() + at_ + 12);
    if (datalink_ != datalink_h4 && datalink_ != datalink_monitor) {
      std::fprintf(stderr, "BT_HCI_REPLAY %s: not a btsnoop capture with datalink 1002 or 2001\n", path_.c_str());
      input_.reset();
      return {-1, EINVAL};
    }
    at_ += file_header_size;
    return {fd, 0};
  }

  hci_result dev_up(int, int) override { return {0, 0}; }

  hci_result send_req(int, hci_request& request, int) override {
    if (request.rparam != nullptr && request.rlen > 0)
      std::memset(request.rparam, 0, static_cast<size_t>(request.rlen));
    return {0, 0};
  }

  hci_result get_filter(int, hci_filter& filter) override {
    filter = filter_;
    return {0, 0};
  }

  hci_result set_filter(int, const hci_filter& filter) override {
    filter_ = filter;
    return {0, 0};
  }

  hci_result le_set_scan_parameters(int, uint8_t, uint16_t, uint16_t, uint8_t, uint8_t, int) override { return {0, 0}; }

  hci_result le_set_scan_enable(int, uint8_t, uint8_t, int) override { return {0, 0}; }

  hci_result read(int, void* buffer, size_t size, const sigset_t& wait_mask, int timeout_ms,
                  uint64_t& arrival_ms) override {
    timespec deadline{};
    if (timeout_ms >= 0) {
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += timeout_ms / 1000;
      deadline.tv_nsec += timeout_ms % 1000 * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
    }
    const timespec* until = timeout_ms >= 0 ? &deadline : nullptr;
    // A record cut short by the time-out stays in the buffer (or, when it is
    // being skipped, in skip_) and is taken up where it stopped next time.
    for (;;) {
      // A record too long for an event is dropped as it streams past, a buffer
      // at a time, never held whole.
      while (skip_ > 0) {
        if (at_ == end_) {
          const hci_result r = more(wait_mask, until);
          if (r.value < 0) return r;
        }
        const size_t n = std::min(skip_, end_ - at_);
        at_ += n;
        skip_ -= n;
      }
      if (at_header_) {
        const hci_result r = need(record_header_size, wait_mask, until);
        if (r.value < 0) return r;
        std::memcpy(header_, buffer_.get() + at_, record_header_size);
        at_ += record_header_size;
        body_size_ = be32(header_ + 4);
        at_header_ = false;
        if (body_size_ == 0 || body_size_ > max_event_packet) {
          skip_ = body_size_;
          at_header_ = true;
          continue;
        }
      }
      const hci_result r = need(body_size_, wait_mask, until);
      if (r.value < 0) return r;
      std::memcpy(body_, buffer_.get() + at_, body_size_);
      at_ += body_size_;
      at_header_ = true;
      const size_t length = packet();
      if (length == 0 || !passes(filter_, packet_, length)) continue;
      const size_t n = std::min(length, size);
      std::memcpy(buffer, packet_, n);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      arrival_ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
      return {static_cast<long>(n), 0};
    }
  }

  void close(int) override { input_.reset(); }

 private:
  // Until the buffer holds `n` bytes (at most a record header or an event's
  // body) from at_ on, reads more; 0 once they are there, or the failure of
  // `more`.
  hci_result need(size_t n, const sigset_t& wait_mask, const timespec* deadline) {
    while (end_ - at_ < n) {
      const hci_result r = more(wait_mask, deadline);
      if (r.value < 0) return r;
    }
    return {0, 0};
  }

  // One read from the input into the buffer (behind what it still holds, moved
  // to its front) once the input has something, waiting with wait_mask until the
  // monotonic `deadline` (null: without limit); the end of the input is a
  // failure. A FIFO whose writer has not come yet is not readable, so this waits
  // for the writer too. A file is read a buffer at a time, not a record at a
  // time: one system call hands out hundreds of records.
  hci_result more(const sigset_t& wait_mask, const timespec* deadline) {
    if (at_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    for (;;) {
      pollfd p{input_.get(), POLLIN, 0};
      timespec left{};
      if (deadline != nullptr) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = deadline->tv_sec - now.tv_sec;
        left.tv_nsec = deadline->tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
          left.tv_sec -= 1;
          left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) left = timespec{};
      }
      const int ready = ppoll(&p, 1, deadline != nullptr ? &left : nullptr, &wait_mask);
      if (ready < 0) return {-1, errno};
      if (ready == 0) return {-1, ETIMEDOUT};
      const ssize_t n = ::read(input_.get(), buffer_.get() + end_, capacity_ - end_);
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0) return {-1, errno};
      if (n == 0) return {-1, ENODATA};
      end_ += static_cast<size_t>(n);
      return {n, 0};
    }
  }

  // The body of the current record as the socket would deliver it: the HCI
  // packet with its type byte; its length, or 0 when it is no HCI event.
  size_t packet() {
    if (datalink_ == datalink_h4) {
      if (body_[0] != HCI_EVENT_PKT) return 0;
      std::memcpy(packet_, body_, body_size_);
      return body_size_;
    }
    const uint16_t opcode = static_cast<uint16_t>(be32(header_ + 8) & 0xFFFF);
    if (opcode != monitor_event_packet || body_size_ + 1 > sizeof packet_) return 0;
    packet_[0] = HCI_EVENT_PKT;
    std::memcpy(packet_ + 1, body_, body_size_);
    return body_size_ + 1;
  }

  std::string path_;
  unique_fd input_;
  uint32_t datalink_ = 0;
  hci_filter filter_{};  // a fresh raw socket lets nothing through
  // What has been read and not yet handed out or dropped: buffer_[at_, end_).
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t at_ = 0;
  size_t end_ = 0;
  bool at_header_ = true;  // the next bytes are a record header; else the body of header_'s record
  size_t skip_ = 0;        // bytes of a dropped record still to come
  uint8_t header_[record_header_size];
  size_t body_size_ = 0;
  uint8_t body_[max_event_packet];
  uint8_t packet_[max_event_packet + 1];
};

}  // namespace

std::unique_ptr<hci_controller> hci_controller_make_replay(std::string path) {
  return std::make_unique<replay_controller>(std::move(path));
}
