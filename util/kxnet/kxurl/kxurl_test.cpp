#include "util/kxnet/kxurl/kxurl.h"

#include <gtest/gtest.h>

namespace orvane::kxnet::kxurl {
namespace {

TEST(ValidateNetworkURLTest, AcceptsBareFormsAndChecksSchemes) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> schemas;
    bool resolve;
    std::string err;  // empty: passes
    std::string scheme;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"bare host gets default", "localhost", {"https", "http", ""}, true, "", "https", "localhost"},
      {"host:port without empty element", "localhost:8080", {"http"}, false,
       "URL schema is empty. Use one of the following: http", "", ""},
      {"host:port gets scheme", "localhost:8080", {"http", ""}, false, "", "http", "localhost:8080"},
      {"ip:port no scheme wanted", "127.0.0.1:9000", {""}, false, "", "", "127.0.0.1:9000"},
      {"scheme where none wanted", "tcp://127.0.0.1:9000", {""}, false,
       "URL is expected to have no schema (got tcp)", "", ""},
      {"unsupported scheme", "ftp://localhost", {"https", "http", ""}, false,
       "URL schema 'ftp://' is not supported. Valid schemas are: https, http, ", "", ""},
      {"empty host", "https:///path", {"https"}, false,
       "'Host' part is empty in URL (<scheme>://<host>/...)", "", ""},
      {"any scheme passes", "ftp://h:21/x", {}, false, "", "ftp", "h:21"},
      {"empty scheme stays empty", "h:21", {}, false, "", "", "h:21"},
      {"full url with user", "https://u:p@example.com:443/a?b#c", {"https"}, false, "", "https",
       "example.com:443"},
      {"ipv6 with port", "[::1]:9000", {""}, false, "", "", "[::1]:9000"},
      {"unresolvable", "no-such-host.invalid:80", {""}, true, "invalid host address: ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateNetworkURL(c.input, c.schemas, c.resolve);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->host, c.host);
  }
}

TEST(ParseTest, KeepsTheParts) {
  auto u = Parse("https://user:pa%3Ass@h.example:8443/p%20q?x=1#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->password, "pa:ss");
  EXPECT_EQ(u->Hostname(), "h.example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/p q");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(Parse("http://h:1/a?b#c")->String(), "http://h:1/a?b#c");

  auto port = Parse("http://host:abc");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Text(), "parse \"http://host:abc\": invalid port \":abc\" after host");

  auto bad = Parse("1.2.3.4:80");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon");
}

TEST(URLStringTest, ParsesBackToTheSameURL) {
  struct Case {
    std::string in;
    std::string want_text;  // empty: not checked
  };
  const Case cases[] = {
      {"http://u:p%2Fss@host/x", "http://u:p%2Fss@host/x"},
      {"http://[fe81::1%25e1%28en0]:8080/", "http://[fe81::1%25e1(en0]:8080/"},
      {"http://us%40er:p%3Aw@h/", "http://us%40er:p:w@h/"},
      {"http://h%3Ax:80/a", "http://h%3Ax:80/a"},
      {"http://h/a%2Fb%3Fc%23d?q=1#f%23g", "http://h/a%2Fb%3Fc%23d?q=1#f%23g"},
      {"http://h/%E2%82%AC", ""},
      {"///a%2F/b", ""},
      {"a%3Ab/c", ""},
      {"s:/%2Fx", ""},
      {"http://h#a%25b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << u.error().Text();
    const std::string text = u->String();
    if (!c.want_text.empty()) {
      EXPECT_EQ(text, c.want_text);
    }
    auto back = Parse(text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->scheme, u->scheme);
    EXPECT_EQ(back->host, u->host);
    EXPECT_EQ(back->user.has_value(), u->user.has_value());
    if (u->user) {
      EXPECT_EQ(back->user->username, u->user->username);
      EXPECT_EQ(back->user->password, u->user->password);
    }
    EXPECT_EQ(back->path, u->path);
    EXPECT_EQ(back->raw_query, u->raw_query);
    EXPECT_EQ(back->fragment, u->fragment);
    EXPECT_EQ(back->String(), text);
  }

  // Decoded parts set by a caller are escaped too.
  URL built;
  built.scheme = "http";
  built.user = UserInfo{"a@b", "c/d", true};
  built.host = "h";
  built.path = "/x y";
  EXPECT_EQ(built.String(), "http://a%40b:c%2Fd@h/x%20y");
}

TEST(TrimSchemaTest, RemovesOnlyLeadingHTTPPrefixes) {
  EXPECT_EQ(TrimSchema("https://localhost:8080"), "localhost:8080");
  EXPECT_EQ(TrimSchema("http://https://x"), "x");
  EXPECT_EQ(TrimSchema("ftp://x"), "ftp://x");
}

TEST(QueryUnescapeTest, PlusIsABlankOnlyWhereItStandsUnescaped) {
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(QueryUnescape("1%2B1").value(), "1+1");
  EXPECT_EQ(QueryUnescape("").value(), "");
  for (const char* bad : {"%", "%4", "%zz", "x%+1"}) {
    auto got = QueryUnescape(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("invalid URL escape ")) << got.error().Text();
  }
}

}  // namespace
}  // namespace orvane::kxnet::kxurl
