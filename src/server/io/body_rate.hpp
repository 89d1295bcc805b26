#pragma once
// How fast a request body's bytes arrive: its connection's count of received
// bytes, noted now and then while the body comes in, tells its rate over the
// last few seconds without reading the clock for each read.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace http {

// The count of bytes received at the body's start and at moments since, the
// oldest given up first. Notes are at least a fifth of the window apart, so the
// oldest one kept is a whole window old once the start has been given up.
class BodyRate {
public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The body starts at now, with received bytes counted on its connection.
  void start(TimePoint now, std::uint64_t received);
  // Notes the count, unless the newest note is less than a fifth of window old.
  void note(TimePoint now, std::uint64_t received, std::chrono::milliseconds window);
  // Bytes per second since the newest note at least window old, or since the
  // start when there is none (a body younger than window); nothing when that
  // is less than least ago.
  std::optional<std::uint64_t> perSecond(TimePoint now, std::uint64_t received,
                                         std::chrono::milliseconds window,
                                         std::chrono::milliseconds least) const;

private:
  struct Note {
    TimePoint at;
    std::uint64_t bytes = 0;
  };
  static constexpr std::size_t kNotes = 6;
  std::array<Note, kNotes> notes_{};
  std::uint8_t count_ = 0;
  std::uint8_t newest_ = 0;
};

} // namespace http
