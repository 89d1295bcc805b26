#pragma once
// The server's own canned answers, all formed here. Some are whole bytes written
// straight to the connection (the interim 100, the 400 refusals, the 431); the
// others are a status, fields and a body that the sink frames like a handler's
// answer (301, 404, 417, the 400 of the "*" target), so they get the usual Date,
// length and Connection.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace http {

struct StockField {
  std::string_view name;
  std::string_view value;
};

struct StockAnswer {
  int status = 0;
  // The bytes are the complete answer, written to the connection as they are.
  bool direct = false;
  // Fields of a framed answer, set in the sink's table before the status.
  std::array<StockField, 2> field{};
  std::size_t fieldCount = 0;
  // Constant bytes, or bytes formed for this answer (formed wins when set).
  std::string_view fixed;
  std::string formed;
  // A framed answer after which the connection closes: the sink lowers the
  // verdict as it sets the answer (its fields announce the close where they must).
  bool closes = false;

  // A direct answer's whole bytes, or a framed answer's body.
  std::string_view bytes() const { return formed.empty() ? fixed : std::string_view(formed); }
  std::span<const StockField> fields() const { return {field.data(), fieldCount}; }
};

// The canned answer for a status:
//   100  the interim "100 Continue" (direct);
//   301  the redirect to detail (the Location value, which must outlive the
//        answer); its body is the HTML link, for the caller to send to a GET only;
//   400  the refusal of a head, detail its reason or empty (direct);
//   404  "404 page not found";
//   417  the refused expectation, closing the connection (no body);
//   431  the head over the limit (direct).
// Any other status gets an answer with the status alone and no body.
StockAnswer stockAnswer(int status, std::string_view detail = {});

// The refusal of the "*" target for a method other than OPTIONS: 400 without a
// body. On HTTP/1.1 and later (http11) it closes the connection and says so
// among its own fields; an HTTP/1.0 connection's fate is left as the request has it.
StockAnswer asteriskRefusal(bool http11);

} // namespace http
