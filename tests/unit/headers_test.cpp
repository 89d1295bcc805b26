#include "server/headers.hpp"

#include <gtest/gtest.h>

TEST(CanonicalHeaderName, Cases) {
  EXPECT_EQ(http::canonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(http::canonicalHeaderName("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(http::canonicalHeaderName("bad name"), "bad name");
}
