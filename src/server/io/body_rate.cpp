#include "server/io/body_rate.hpp"

namespace http {

namespace {

// Notes between the oldest kept and the newest.
constexpr std::int64_t kGaps = 5;

} // namespace

void BodyRate::start(TimePoint now, std::uint64_t received) {
  notes_[0] = {now, received};
  count_ = 1;
  newest_ = 0;
}

void BodyRate::note(TimePoint now, std::uint64_t received, std::chrono::milliseconds window) {
  // Rounded up, so that kGaps of them span at least the window.
  const std::chrono::milliseconds every{(window.count() + kGaps - 1) / kGaps};
  if (count_ > 0 && now - notes_[newest_].at < every) return;
  newest_ = count_ == 0 ? 0 : static_cast<std::uint8_t>((newest_ + 1) % kNotes);
  notes_[newest_] = {now, received};
  if (count_ < kNotes) ++count_;
}

std::optional<std::uint64_t> BodyRate::perSecond(TimePoint now, std::uint64_t received,
                                                 std::chrono::milliseconds window,
                                                 std::chrono::milliseconds least) const {
  if (count_ == 0) return std::nullopt;
  // Newest first; without a note a window old, the oldest is the start.
  const Note* from = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    from = &notes_[(newest_ + kNotes - i) % kNotes];
    if (now - from->at >= window) break;
  }
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - from->at);
  if (span < least || span.count() <= 0) return std::nullopt;
  const std::uint64_t bytes = received - from->bytes;
  return bytes * 1000 / static_cast<std::uint64_t>(span.count());
}

} // namespace http
