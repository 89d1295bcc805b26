#pragma once
// Persistence: the fate of a connection after the request in progress. Every part
// of the road that finds a reason to close lowers it; nothing raises it again.

namespace http {

class Persistence {
public:
  // Ordered from the most final to the least: a lower fate always wins.
  enum class Fate : unsigned char {
    CloseAfterLinger, // shut down the sending side, wait, then close: unread bytes may follow
    Close,            // close once the answer has gone
    Keep,             // serve the next request
  };

  // Lowers the fate to f unless it is lower already.
  void lower(Fate f) {
    if (f < fate_) fate_ = f;
  }
  void lower(Persistence other) { lower(other.fate_); }

  Fate fate() const { return fate_; }
  bool keep() const { return fate_ == Fate::Keep; }
  bool linger() const { return fate_ == Fate::CloseAfterLinger; }

  friend bool operator==(Persistence, Persistence) = default;

private:
  Fate fate_ = Fate::Keep;
};

} // namespace http
