#pragma once
// The standard log: timestamped entries on standard error, one write(2) each.

#include <string>
#include <string_view>

namespace http {

// Writes one entry: local "YYYY/MM/DD HH:MM:SS ", the message, and a LF unless the
// message already ends in one. Entries from all threads are serialised.
void logEntry(std::string_view message);

// An errno value's message as the log shows it: "address already in use".
std::string errorText(int err);

// Redirects the log to another descriptor (tests); returns the previous one.
int setLogDescriptor(int fd);

} // namespace http
