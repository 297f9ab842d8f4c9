#include "util/kxcurl/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orvane::kxcurl {
namespace {

TEST(ProxyConfigTest, EnvironmentNamesUpperCaseFirst) {
  const std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:1"}, {"https_proxy", "lower:2"},
      {"NO_PROXY", ""},          {"no_proxy", "a.example"},
  };
  auto got = ProxyConfig::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(got.http_proxy, "upper:1");
  EXPECT_EQ(got.https_proxy, "lower:2");
  EXPECT_EQ(got.no_proxy, "a.example") << "an empty variable counts as unset";
}

TEST(ProxyConfigTest, ChoiceForEachRequest) {
  struct Case {
    const char* name;
    std::string no_proxy;
    std::string url;
    std::string want;  // "" direct; "!" an error
  };
  const Case cases[] = {
      {"http uses the http proxy", "", "http://s3.example/b", "http://hp.example:3128"},
      {"https uses the https proxy", "", "https://s3.example/b", "https://sp.example:8443"},
      {"other schemes go direct", "", "ftp://s3.example/b", ""},
      {"localhost is never proxied", "", "http://localhost:9000/b", ""},
      {"nor a loopback address", "", "http://127.0.0.2:9000/b", ""},
      {"nor IPv6 loopback", "", "http://[::1]:9000/b", ""},
      {"a star turns proxies off", "*", "http://s3.example/b", ""},
      {"a domain covers itself", "s3.example", "http://s3.example/b", ""},
      {"and its subdomains", "example", "http://s3.example/b", ""},
      {"but not a longer name", "3.example", "http://s3.example/b", "http://hp.example:3128"},
      {"a leading dot covers subdomains only", ".s3.example", "http://s3.example/b",
       "http://hp.example:3128"},
      {"star-dot is the same", "*.example", "http://s3.example/b", ""},
      {"entries are trimmed and case-blind", " other , S3.Example ", "http://s3.EXAMPLE/b", ""},
      {"a port must match", "s3.example:9000", "http://s3.example/b", "http://hp.example:3128"},
      {"the scheme's port counts", "s3.example:80", "http://s3.example/b", ""},
      {"an address", "10.1.2.3", "http://10.1.2.3:9000/b", ""},
      {"a CIDR range", "10.0.0.0/8", "http://10.1.2.3/b", ""},
      {"outside the range", "10.0.0.0/16", "http://10.1.2.3/b", "http://hp.example:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyConfig p{"hp.example:3128", "https://sp.example:8443", c.no_proxy};
    auto got = p.For(c.url);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProxyConfigTest, NoProxyConfiguredAndBadProxies) {
  EXPECT_EQ(ProxyConfig{}.For("https://s3.example/b").value_or("?"), "");
  auto bad = ProxyConfig{"http://[::1", "", ""}.For("http://s3.example/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid proxy address \"http://[::1\": "))
      << bad.error().Text();
}

}  // namespace
}  // namespace orvane::kxcurl
