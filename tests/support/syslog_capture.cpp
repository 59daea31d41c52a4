/*
 * Plays the part of the system logger for a chrooted child by binding a datagram socket at the
 * path where the C library's syslog sends. Messages queue in the socket until they are taken, when
 * each datagram is split into priority and text. The capture must exist before the child logs.
 */
#include "syslog_capture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT"; the timestamp holds no ": ".
LogMessage decode(const std::string &datagram) {
  // Anything that does not parse is returned whole with priority -1.
  LogMessage message{-1, datagram};
  if (datagram.empty() || datagram[0] != '<') {
    return message;
  }
  std::size_t close = datagram.find('>');
  std::size_t colon = datagram.find(": ", close);
  if (close == std::string::npos || colon == std::string::npos) {
    return message;
  }
  // LOG_PRI keeps the low three bits: "<11>" gives 3, which is LOG_ERR.
  message.priority = LOG_PRI(std::stoi(datagram.substr(1, close - 1)));
  message.text = datagram.substr(colon + 2);
  return message;
}

}  // namespace

SyslogCapture::SyslogCapture(const TestRoot &root)
    : socket_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (socket_ < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  std::filesystem::create_directories(root / "dev");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = root / "dev/log";
  // Equality is refused too, since the closing NUL needs a byte.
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
  // An empty datagram returns 0 and still counts; an empty queue returns -1 and ends the loop.
  while ((n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
    messages.push_back(decode(std::string(buffer, n)));
  }
  return messages;
}
