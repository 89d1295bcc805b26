/*
 * Takes interleaved container lines apart and feeds each container's content to a dump reader of
 * its own. KubectlLines gathers a line's start in lead_ until decide() can tell its source and
 * time, then hands the rest on piece by piece. KubectlStreams receives those pieces, finds or
 * makes the container's Stream, notes where its lines begin and passes the reader's events to the
 * sink. Its finish() comes last: it settles a line still held, then closes the streams left.
 */
#include "dumps/kubectl.hpp"

#include "dumps/dump_json.hpp"

#include <algorithm>

namespace dumps {

namespace {

// The number of n digits at s[at], or -1 when they are not all digits.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  // A string that is too short gives -1, so once the seconds at 17 have parsed, the caller may
  // index s up to 18.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day at a year's end. 1970-01-01 becomes year
  // 1969, era 4, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A container's name as its prefix gives it: printable ASCII without spaces,
// with a kind, a pod and a container ("pod/POD/CONTAINER").
bool sourceName(std::string_view s) {
  if (s.empty() || std::count(s.begin(), s.end(), '/') < 2 || s.front() == '/' || s.back() == '/')
    return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f && c != '['; });
}

} // namespace

std::optional<std::int64_t> parseRfc3339Time(std::string_view s) {
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // A leap second, 60, passes and gives the same instant as second 0 of the next minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1] + (month == 2 && leapYear(year))) return std::nullopt;
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t from = at;
    std::int64_t scale = 100000;
    // scale reaches 0 after six digits, so later ones are read but add nothing: ".1234567" gives
    // 123456.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      micros += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == from) return std::nullopt;
  }
  std::int64_t offset = 0; // seconds east of UTC
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    // The colon is tested last: om is non-negative only when s reaches past at + 3.
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || s[at + 3] != ':') return std::nullopt;
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // The offset is taken off to reach UTC: 12:00:00+02:00 has offset 7200 and counts as 10:00:00.
  const std::int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return secs * 1000000 + micros;
}

void KubectlLines::push(std::string_view bytes, std::int64_t readTime, Handler& h) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::size_t lineBytes = nl == std::string_view::npos ? bytes.size() : nl;
    switch (state_) {
    case State::Lead: {
      if (lead_.empty()) leadReadTime_ = readTime;
      // The subtraction cannot wrap: decide() settles every full lead and empties lead_, so a lead
      // still held is shorter than kMaxLead.
      const std::size_t n = std::min(lineBytes, kMaxLead - lead_.size());
      lead_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      const bool feed = !bytes.empty() && bytes.front() == '\n';
      if (feed) bytes.remove_prefix(1);
      decide(feed, feed, h);
      break;
    }
    case State::Content:
    case State::Skip:
      // A skipped line's bytes go nowhere; a container's go to its stream.
      if (state_ == State::Content)
        h.piece(source_, time_, bytes.substr(0, lineBytes), nl != std::string_view::npos);
      bytes.remove_prefix(lineBytes);
      if (nl != std::string_view::npos) {
        bytes.remove_prefix(1);
        state_ = State::Lead;
        ++line_;
      }
      break;
    }
  }
}

void KubectlLines::finish(Handler& h) {
  // The line ends without a line feed, so its piece goes out with ends false and none is added to
  // the container's stream.
  if (state_ == State::Lead && !lead_.empty()) decide(true, false, h);
  state_ = State::Lead;
  lead_.clear();
}

void KubectlLines::faulty(std::string_view reason, bool whole, Handler& h) {
  if (lastFault_ != reason) h.fault(line_, reason);
  lastFault_ = reason;
  lead_.clear();
  if (whole) ++line_;
  // With more of the line to come, Skip drops it up to the line feed, and push() counts the line
  // there.
  state_ = whole ? State::Lead : State::Skip;
}

bool KubectlLines::decide(bool whole, bool feed, Handler& h) {
  // name and content below are views into lead_, so lead_ may be cleared only after source_ has
  // its copy and the piece is handed out.
  const std::string_view lead = lead_;
  // Whether nothing more of the line can be looked at: it ended, or the lead is full.
  const bool last = whole || lead.size() >= kMaxLead;
  static constexpr std::string_view kNoPrefix = "no [pod/NAME/CONTAINER] prefix";
  if (lead.empty()) {
    if (!last) return false;
    faulty(kNoPrefix, whole, h);
    return true;
  }
  if (lead.front() != '[') {
    faulty(kNoPrefix, whole, h);
    return true;
  }
  const std::size_t close = lead.find(']');
  if (close == std::string_view::npos) {
    if (!last) return false;
    faulty(kNoPrefix, whole, h);
    return true;
  }
  const std::string_view name = lead.substr(1, close - 1);
  if (!sourceName(name)) {
    faulty(kNoPrefix, whole, h);
    return true;
  }
  std::string_view content;
  std::int64_t time = leadReadTime_;
  if (close + 1 == lead.size()) {
    // The prefix alone: an empty line (or the rest is still to come).
    if (!last) return false;
  } else if (lead[close + 1] != ' ') {
    faulty(kNoPrefix, whole, h);
    return true;
  } else {
    content = lead.substr(close + 2);
    // An unset timed_ also differs from false, so the first content seen is tried as a time; once
    // timed_ is false, content is never parsed for one.
    if (timed_ != false) {
      const std::size_t space = content.find(' ');
      // Without a space the token may be cut: "2024-05-01T10:00:00.1" could go on with more
      // digits.
      if (space == std::string_view::npos && !last) return false;
      const std::string_view token = content.substr(0, space);
      const auto t = parseRfc3339Time(token);
      if (t) {
        timed_ = true;
        time = *t;
        content = space == std::string_view::npos ? std::string_view() : content.substr(space + 1);
      } else if (timed_ == true) {
        faulty("no time after the [pod/NAME/CONTAINER] prefix", whole, h);
        return true;
      } else {
        timed_ = false;
      }
    }
  }
  // A good line ends the run, so the same fault after it is reported again.
  lastFault_.clear();
  source_.assign(name);
  time_ = time;
  h.piece(source_, time_, content, feed);
  lead_.clear();
  if (whole) {
    state_ = State::Lead;
    if (feed) ++line_;
  } else {
    state_ = State::Content;
  }
  return true;
}

KubectlStreams::~KubectlStreams() = default;

void KubectlStreams::piece(std::string_view source, std::int64_t time, std::string_view bytes,
                           bool ends) {
  Stream& s = streamOf(source);
  // The count grows with every piece, so the stream with the smallest value has been idle the
  // longest.
  s.used = ++lineCount_;
  // Only the first piece of a line records a start, and before pushed grows, so the offset is that
  // of the line's first byte.
  if (!s.lineOpen && s.lineStarts.size() < kLineStartsKept)
    s.lineStarts.emplace_back(s.pushed, time);
  s.lineOpen = !ends;
  if (!bytes.empty()) {
    s.reader.push(bytes);
    s.pushed += bytes.size();
    drain(s);
  }
  if (ends) {
    // KubectlLines removed the line feed, so it is put back for the reader and counted in pushed
    // to keep offsets true.
    s.reader.push("\n");
    ++s.pushed;
    drain(s);
  }
}

std::int64_t KubectlStreams::timeAt(const Stream& s, std::uint64_t offset) {
  std::int64_t time = kNoTime;
  // Starts are in rising order: with lines at 0, 40 and 90, offset 50 takes the time of the one at
  // 40.
  for (const auto& [at, t] : s.lineStarts) {
    if (at > offset) break;
    time = t;
  }
  return time;
}

KubectlStreams::Stream& KubectlStreams::streamOf(std::string_view source) {
  if (auto it = streams_.find(source); it != streams_.end()) return *it->second;
  // Room is made before the new stream goes in, so the map never exceeds kMaxStreams.
  if (streams_.size() >= kMaxStreams)
    end(std::min_element(streams_.begin(), streams_.end(), [](const auto& a, const auto& b) {
      return a.second->used < b.second->used;
    }));
  auto s = std::make_unique<Stream>();
  // Ids are not reused: a container that comes back after its stream was ended gets a new one.
  s->id = nextId_++;
  Stream& made = *s;
  streams_.emplace(std::string(source), std::move(s));
  sink_.streamStarts(made.id, source);
  return made;
}

void KubectlStreams::drain(Stream& s) {
  using Kind = http::DumpStreamReader::Kind;
  while (true) {
    const auto e = s.reader.next();
    if (e.kind == Kind::NeedMore || e.kind == Kind::Finished) break;
    sink_.event(s.id, s.reader, e,
                e.kind == Kind::Head ? timeAt(s, s.reader.head().offset) : kNoTime);
  }
  // A dump begins where the reader stands or after it: the lines before the
  // one that holds that place are done with.
  while (s.lineStarts.size() > 1 && s.lineStarts[1].first <= s.reader.position())
    s.lineStarts.pop_front();
}

void KubectlStreams::end(std::map<std::string, std::unique_ptr<Stream>, std::less<>>::iterator it) {
  Stream& s = *it->second;
  // Finishing the reader can release last events, so they are drained before the sink hears of the
  // end; erasing comes last because it destroys s.
  s.reader.finish();
  drain(s);
  sink_.streamEnds(s.id);
  streams_.erase(it);
}

void KubectlStreams::finish() {
  // This goes first, as the held line may still add a piece, or even a new stream, for the loop to
  // end.
  lines_.finish(*this);
  while (!streams_.empty()) end(streams_.begin());
}

} // namespace dumps
