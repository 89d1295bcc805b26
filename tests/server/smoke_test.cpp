#include "test_server.hpp"

using namespace testing_support;

using Smoke = ServerFixture;

TEST_F(Smoke, GreetingPageWholeAnswerAndDump) {
  Client c(port);
  c.send("GET /World?k=hi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readResponse()), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 38\r\n"
                                        "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                        "Hi there, I love World!<br>k => [hi]hi");
  EXPECT_TRUE(waitForDump("GET /World?k=hi HTTP/1.1\r\nHost: x\r\n\r\n\n\n"));
}

TEST_F(Smoke, RunsOnTheWantedBackend) {
  Client c(port);
  c.send("GET /api?echostr=x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readResponse().ends_with("\r\n\r\nx"));
  // Auto leaves the choice to the server, so only a forced backend can be compared.
  if (testBackend() != http::Backend::Auto) {
    EXPECT_EQ(backend(), testBackend());
  }
}
