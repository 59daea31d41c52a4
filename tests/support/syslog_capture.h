// Receiving what a child chrooted into a test root sends to the system log,
// through a socket of its own at dev/log in that root; or what a run sends
// to the system's own log, in a mount namespace of its own.
#pragma once

#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

struct LogMessage {
  int priority;      // LOG_ERR, LOG_CRIT, ... (facility removed)
  std::string text;  // after the timestamp and the identity
  int facility = LOG_USER;
  bool operator==(const LogMessage &) const = default;
};

class SyslogCapture {
 public:
  explicit SyslogCapture(const TestRoot &root);
  // Listens at the path itself.
  explicit SyslogCapture(const std::string &socket_path);
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture &) = delete;
  SyslogCapture &operator=(const SyslogCapture &) = delete;
  // The messages received so far, oldest first; each is returned once.
  std::vector<LogMessage> take();

 private:
  int socket_;
};

// In a child: gives it a mount namespace of its own whose /dev holds only the
// machine's null, zero, full, random and urandom devices and a log socket,
// which `log` receives; then runs body. So what a run sends to the system's
// own log is seen, and nothing of the machine's /dev is touched.
int in_private_system_log(const std::function<int(SyslogCapture &log)> &body);
