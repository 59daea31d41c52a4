// Receiving what a child chrooted into a test root sends to the system log,
// through a socket of its own at dev/log in that root.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

struct LogMessage {
  int priority;      // LOG_ERR, LOG_CRIT, ... (facility removed)
  std::string text;  // after the timestamp and the identity
  bool operator==(const LogMessage &) const = default;
};

class SyslogCapture {
 public:
  explicit SyslogCapture(const TestRoot &root);
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture &) = delete;
  SyslogCapture &operator=(const SyslogCapture &) = delete;
  // The messages received so far, oldest first; each is returned once.
  std::vector<LogMessage> take();

 private:
  int socket_;
};
