// Canonical names, and the header table against a plain model: fields in arrival
// order, each name once with its values in arrival order, whether the table is small
// or has grown an index by name.

#include "server/core/headers.hpp"
#include "server/core/request_head.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

TEST(CanonicalHeaderName, Cases) {
  EXPECT_EQ(http::canonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(http::canonicalHeaderName("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(http::canonicalHeaderName("bad name"), "bad name");
}

namespace {

using Model = std::vector<std::pair<std::string, std::vector<std::string>>>;

// prefix followed by n in decimal.
std::string numbered(std::string_view prefix, std::size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// The run's names: short ones, and every third one 64 bytes longer, so that
// names whose lengths differ by 64 meet in one table.
std::string fieldName(std::size_t n) {
  return numbered(n % 3 == 2 ? "N-" + std::string(64, 'L') : std::string("N-"), n);
}

Model contents(const http::HeaderTable& t) {
  Model out;
  for (const auto& f : t)
    out.emplace_back(f.name, std::vector<std::string>(f.values.begin(), f.values.end()));
  return out;
}

Model::iterator findIn(Model& m, const std::string& name) {
  auto it = m.begin();
  while (it != m.end() && it->first != name) ++it;
  return it;
}

// A small deterministic generator, so that a failure repeats.
struct Lcg {
  std::uint64_t s;
  std::uint32_t next(std::uint32_t bound) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((s >> 33) % bound);
  }
};

// A fixed pseudo-random run of additions, replacements, removals, lookups and
// emptyings, checked against a list of names searched from the front, with the table
// small, just around the size where it starts keeping an index, and far beyond it.
class TableAgainstModel : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(TableAgainstModel, SameFieldsInSameOrder) {
  const std::uint32_t names = GetParam(); // how many different names the run draws from
  Lcg rng{names};
  http::HeaderTable t;
  Model m;
  const std::size_t steps = 40 * names + 200;
  for (std::size_t step = 0; step < steps; ++step) {
    const std::string name = fieldName(rng.next(names));
    const std::string value = numbered("v", step);
    const std::uint32_t op = rng.next(100);
    auto it = findIn(m, name);
    if (op < 55) {
      t.addCopy(name, value);
      if (it == m.end()) m.push_back({name, {value}});
      else it->second.push_back(value);
    } else if (op < 65) {
      t.add(name, value);
      if (it == m.end()) m.push_back({name, {value}});
      else it->second.push_back(value);
    } else if (op < 72) {
      t.set(name, value);
      if (it == m.end()) m.push_back({name, {value}});
      else it->second = {value};
    } else if (op < 85) {
      t.remove(name);
      if (it != m.end()) m.erase(it);
    } else if (op < 99) {
      const http::HeaderField* f = t.find(name);
      ASSERT_EQ(f != nullptr, it != m.end()) << name << " at step " << step;
      if (f != nullptr) {
        EXPECT_EQ(f->name, name);
        EXPECT_EQ(std::vector<std::string>(f->values.begin(), f->values.end()), it->second);
      }
    } else {
      t.clear();
      m.clear();
    }
    ASSERT_EQ(t.size(), m.size()) << "at step " << step;
  }
  EXPECT_EQ(contents(t), m);
  // Every name the run used is found exactly when the model has it.
  for (std::uint32_t i = 0; i < names; ++i) {
    const std::string name = fieldName(i);
    EXPECT_EQ(t.has(name), findIn(m, name) != m.end()) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TableAgainstModel,
                         ::testing::Values(3u, 20u, http::HeaderTable::kIndexAbove,
                                           http::HeaderTable::kIndexAbove + 1,
                                           http::HeaderTable::kIndexAbove + 2, 100u, 3000u));

// Growing one field at a time across the size where the index starts, then emptying
// the table and filling it again with fewer fields: names of the earlier fill are no
// longer there.
TEST(HeaderTableIndex, ClearedTableForgetsEarlierFields) {
  http::HeaderTable t;
  const std::size_t many = 5 * http::HeaderTable::kIndexAbove;
  for (std::size_t i = 0; i < many; ++i) {
    t.addCopy(numbered("F", i), std::to_string(i));
    for (std::size_t j = 0; j <= i; ++j) {
      const http::HeaderField* f = t.find(numbered("F", j));
      ASSERT_NE(f, nullptr) << j << " of " << i + 1;
      EXPECT_EQ(f->values.front(), std::to_string(j));
    }
  }
  t.clear();
  for (std::size_t i = 0; i < 3; ++i) t.addCopy(numbered("G", i), "g");
  for (std::size_t i = 0; i < many; ++i) EXPECT_FALSE(t.has(numbered("F", i))) << i;
  EXPECT_EQ(t.size(), 3u);
  ASSERT_NE(t.first("G2"), nullptr);
  EXPECT_EQ(*t.first("G2"), "g");
}

// A head of thousands of fields, distinct ones and repeated ones mixed, some of them
// the fields that leave the table: the table holds the rest in arrival order, each
// name once with its values in arrival order.
TEST(ManyFieldsHead, KeepsOrderAndValues) {
  std::string head = "POST / HTTP/1.1\r\n";
  Model want;
  const auto add = [&](const std::string& sent, const std::string& canonical,
                       const std::string& v) {
    head += sent + ": " + v + "\r\n";
    auto it = findIn(want, canonical);
    if (it == want.end()) want.push_back({canonical, {v}});
    else it->second.push_back(v);
  };
  for (int i = 0; i < 6000; ++i) {
    // Every third line repeats one of 40 names, sent in varying case.
    if (i % 3 == 0) {
      const int k = i / 3 % 40;
      add(numbered(i % 2 == 0 ? "x-again-" : "X-AGAIN-", k), numbered("X-Again-", k),
          numbered("r", i));
    } else {
      add(numbered("x-field-", i), numbered("X-Field-", i), numbered("d", i));
    }
    if (i == 1000) head += "Host: h\r\n";
    if (i == 3000) head += "Transfer-Encoding: chunked\r\n";
    if (i == 4000) head += "Content-Length: 5\r\n";
    if (i == 5000) head += "Trailer: X\r\n";
  }
  head += "\r\n";
  http::IncomingRequest r;
  ASSERT_EQ(http::parseRequestHead(head, r), http::HeadError::None);
  EXPECT_EQ(contents(r.header), want);
  EXPECT_EQ(r.host, "h");
  EXPECT_EQ(r.transferCodings, std::vector<std::string>{"chunked"});
  EXPECT_FALSE(r.contentLength.has_value());
  for (const auto& [name, values] : want) {
    const http::HeaderField* f = r.header.find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(std::vector<std::string>(f->values.begin(), f->values.end()), values) << name;
  }
}

} // namespace
