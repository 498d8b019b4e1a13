#include "service_notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A positive decimal number, all of the text; 0 otherwise.
unsigned long long positive_number(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' ? value : 0;
}

}  // namespace

service_notifier service_notify_from_environment() {
  service_notifier n;
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return n;

  const size_t length = std::strlen(path);
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof n.address.sun_path) {
    std::fprintf(stderr, "NOTIFY_SOCKET %s: not a Unix socket this daemon can reach; the service manager is not told\n",
                 path);
    return n;
  }
  n.address.sun_family = AF_UNIX;
  std::memcpy(n.address.sun_path, path, length);
  if (path[0] == '@') n.address.sun_path[0] = '\0';  // an abstract name: no terminator, the length says where it ends
  n.address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '@' ? 0 : 1));
  // Not blocking: a manager that does not read its queue costs a notification,
  // never a stall of the daemon's loop.
  n.socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (n.socket.get() < 0) {
    std::perror("socket(NOTIFY_SOCKET)");
    return n;
  }

  const unsigned long long usec = positive_number(std::getenv("WATCHDOG_USEC"));
  const char* pid_text = std::getenv("WATCHDOG_PID");
  const bool ours = pid_text == nullptr || positive_number(pid_text) == static_cast<unsigned long long>(getpid());
  if (usec > 0 && ours) n.watchdog = std::chrono::microseconds(usec);
  return n;
}

void service_notify(const service_notifier& notifier, std::string_view state) {
  if (notifier.socket.get() < 0) return;
  // A datagram the manager's queue has no room for is lost, and nothing is to be
  // done about it here: the next state or watchdog ping says the same again.
  ::sendto(notifier.socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&notifier.address), notifier.address_length);
}

void service_notify_status(const service_notifier& n, std::string_view status) {
  std::string state = "STATUS=";
  state.append(status);
  for (size_t i = 7; i < state.size(); ++i) {
    if (state[i] == '\n') state[i] = ' ';
  }
  service_notify(n, state);
}

std::chrono::microseconds service_notify_watchdog_interval(const service_notifier& n) { return n.watchdog / 2; }
