/*
 * Listens as a system logger would, on a datagram socket bound where syslog() sends, and splits
 * each datagram into priority, facility and text. The socket queues messages until take() empties
 * it without waiting. in_private_system_log() first builds a separate /dev for the calling child,
 * so that the socket can stand at /dev/log itself.
 */
#include "syslog_capture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "scoped.h"

namespace {

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT"; the timestamp holds no ": ".
LogMessage decode(const std::string &datagram) {
  // A datagram of another shape is returned whole, with priority -1.
  LogMessage message{-1, datagram};
  if (datagram.empty() || datagram[0] != '<') {
    return message;
  }
  std::size_t close = datagram.find('>');
  std::size_t colon = datagram.find(": ", close);
  if (close == std::string::npos || colon == std::string::npos) {
    return message;
  }
  // For "<86>" the code is 86: priority 86 & 7 = 6 (LOG_INFO), facility number 86 >> 3 = 10,
  // shifted back to 80 (LOG_AUTHPRIV).
  int code = std::stoi(datagram.substr(1, close - 1));
  message.priority = LOG_PRI(code);
  message.facility = LOG_FAC(code) << 3;
  message.text = datagram.substr(colon + 2);
  return message;
}

std::string log_socket_in(const TestRoot &root) {
  std::filesystem::create_directories(root / "dev");
  return root / "dev/log";
}

}  // namespace

SyslogCapture::SyslogCapture(const TestRoot &root)
    : SyslogCapture(log_socket_in(root)) {}

SyslogCapture::SyslogCapture(const std::string &path)
    : socket_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (socket_ < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + path);
  }
  std::strcpy(address.sun_path, path.c_str());
  if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
      0) {
    close(socket_);
    throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
  }
}

SyslogCapture::~SyslogCapture() { close(socket_); }

std::vector<LogMessage> SyslogCapture::take() {
  std::vector<LogMessage> messages;
  char buffer[8192];
  ssize_t n;
  // Each recv takes one datagram. An empty one gives 0 and does not end the loop; an empty queue
  // gives -1.
  while ((n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
    messages.push_back(decode(std::string(buffer, n)));
  }
  return messages;
}

int in_private_system_log(const std::function<int(SyslogCapture &log)> &body) {
  // Without MS_PRIVATE the mounts below could spread to the machine's own namespace.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "private /dev: %s\n", std::strerror(errno));
    return 125;
  }
  // Held by descriptor, to be mounted again once the new /dev covers them.
  std::vector<std::pair<std::string, owned_fd>> devices;
  for (const char *name : {"null", "zero", "full", "random", "urandom"}) {
    std::string path = std::string("/dev/") + name;
    devices.emplace_back(path, owned_fd(open(path.c_str(), O_PATH)));
  }
  if (mount("murrel-test", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    std::fprintf(stderr, "private /dev: %s\n", std::strerror(errno));
    return 125;
  }
  for (const auto &[path, device] : devices) {
    // The old path is covered by now, but the descriptor's /proc link still leads to the device. A
    // bind mount needs an existing file to land on.
    std::string held = "/proc/self/fd/" + std::to_string(device.get());
    owned_fd place(open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600));
    if (!device || !place ||
        mount(held.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
      return 125;
    }
  }
  SyslogCapture log(std::string("/dev/log"));
  return body(log);
}
