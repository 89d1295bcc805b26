#pragma once
// Pure request-head reading: finding where a head ends, and turning its bytes into
// an IncomingRequest or a refusal.

#include "server/core/incoming_request.hpp"

#include <cstddef>
#include <string_view>

namespace http {

// Why a head is refused; each maps to one exact 400 answer.
enum class HeadError {
  None,
  Malformed, // 400 without a reason
  UnsupportedVersion,
  MissingHost,
  TooManyHosts,
  MalformedHost,
  InvalidHeaderName,
  InvalidHeaderValue,
};

// The reason text of a refusal, empty for Malformed and None; the refusal's
// answer is stockAnswer(400, headErrorReason(e)).
std::string_view headErrorReason(HeadError e);

// Finds the end of a head as bytes arrive, and spots a malformed request line or
// header line as soon as it is complete. Keeps its place between calls, so each
// byte is looked at about once however the head is split.
class HeadScanner {
public:
  enum class State { Incomplete, Complete, Malformed };
  // Scans buf (which holds everything seen so far of this head, from its start).
  State scan(std::string_view buf);
  // Length of the head, its final empty line included, once Complete.
  std::size_t headLength() const { return headLength_; }
  void reset() { *this = HeadScanner{}; }

private:
  std::size_t pos_ = 0;
  std::size_t lines_ = 0;
  bool requestLineChecked_ = false;
  bool logicalOpen_ = false;
  bool logicalHasColon_ = false;
  std::size_t headLength_ = 0;
};

// The length of the head at the start of buf, its final empty line included (the
// first line end after which an empty line, bare or with its CR, follows), or 0
// when buf holds no end of a head yet. It checks nothing else: a head already
// whole in the buffer goes straight to parseRequestHead, which refuses every
// head that HeadScanner would refuse once whole. Its length is HeadScanner's
// whenever that finds the head Complete.
std::size_t findHeadEnd(std::string_view buf);

// The two ways findHeadEnd can look (both exposed so that tests and the fuzz
// target can hold them to the same results): sixteen bytes at a time where the
// target has SSE2 (every x86-64), else the portable one.
std::size_t findHeadEndPortable(std::string_view buf);
std::size_t findHeadEndVector(std::string_view buf);

// Splits and checks a request line ("GET /x HTTP/1.1", line end removed) into
// method, target, version and the parsed target. False when malformed.
bool parseRequestLine(std::string_view line, IncomingRequest& out);

// Parses a complete head (request line, header lines, the empty line) into out,
// applying every rule for the header table, transfer codings, length and close
// flag. The body itself is not set up here.
HeadError parseRequestHead(std::string_view head, IncomingRequest& out);

// Parses header lines (a chunked trailer, say) up to their empty line into table.
// Returns the bytes used, or 0 when they are malformed.
std::size_t parseFieldLines(std::string_view lines, HeaderTable& table, bool& malformed);

} // namespace http
