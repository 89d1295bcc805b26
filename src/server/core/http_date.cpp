/*
 * Builds HTTP date text at fixed offsets and keeps one finished header line per thread. The view
 * handed out points into the calling thread's buffer, which a later call there rewrites in place
 * once the second has changed. Threads share no line, so no lock is taken.
 */
#include "server/core/http_date.hpp"

#include <cstring>

#include <time.h>

namespace http {

namespace {

constexpr char kDays[] = "SunMonTueWedThuFriSat";
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr std::string_view kLinePrefix = "Date: ";

void twoDigits(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// The cached line of this thread and the second it shows.
struct DateLine {
  std::time_t second = -1;
  char text[kLinePrefix.size() + kHttpDateLength + 2];
};

const DateLine& currentLine() {
  thread_local DateLine line;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // Any difference counts, so a clock set back also refreshes the text.
  if (ts.tv_sec != line.second) {
    line.second = ts.tv_sec;
    std::memcpy(line.text, kLinePrefix.data(), kLinePrefix.size());
    formatHttpDateInto(ts.tv_sec, line.text + kLinePrefix.size());
    std::memcpy(line.text + kLinePrefix.size() + kHttpDateLength, "\r\n", 2);
  }
  return line;
}

} // namespace

void formatHttpDateInto(std::time_t t, char* out) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Names take three letters each: tm_wday 3 starts at offset 9, "Wed".
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  twoDigits(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  const int year = tm.tm_year + 1900;
  twoDigits(out + 12, year / 100);
  twoDigits(out + 14, year % 100);
  out[16] = ' ';
  twoDigits(out + 17, tm.tm_hour);
  out[19] = ':';
  twoDigits(out + 20, tm.tm_min);
  out[22] = ':';
  twoDigits(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string_view currentHttpDateLine() {
  const DateLine& line = currentLine();
  // The view spans 6 + 29 + 2 = 37 bytes, with no terminating NUL.
  return {line.text, sizeof line.text};
}

} // namespace http
