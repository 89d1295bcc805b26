#pragma once
// Helpers for tests of hithere-dumps: the head of a dump given as bytes.

#include "server/core/dump_stream.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace unit_support {

// The head of the first dump in bytes.
inline http::DumpHead headOf(std::string_view dump) {
  http::DumpStreamReader r;
  r.push(dump);
  r.finish();
  EXPECT_EQ(r.next().kind, http::DumpStreamReader::Kind::Head) << dump;
  return r.head();
}

} // namespace unit_support
