#include "util/changeutil/changeutil.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace orvane::changeutil {
namespace {

// A record whose state is private, the way the system's own types keep it.
class Job {
 public:
  Job(std::string name, int retries, std::optional<int> limit = std::nullopt,
      std::map<std::string, int> counts = {})
      : name_(std::move(name)), retries_(retries), limit_(limit), counts_(std::move(counts)) {}

 private:
  friend auto DiffFields(const Job& j) {
    return std::tuple{Field("name", j.name_), Field("retries", j.retries_),
                      Field("limit", j.limit_), Field("counts", j.counts_)};
  }
  std::string name_;
  int retries_;
  std::optional<int> limit_;
  std::map<std::string, int> counts_;
};

struct Wrapper {
  std::shared_ptr<Job> job;
  std::vector<Job> history;
  friend auto DiffFields(const Wrapper& w) {
    return std::tuple{Field("job", w.job), Field("history", w.history)};
  }
};

TEST(DiffTest, ReportsEachChangedLeaf) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"equal ints", Diff(1, 1), ""},
      {"changed int", Diff(1, 2), "-1\n+2"},
      {"changed text is quoted", Diff(std::string("a"), std::string("b\n")), "-\"a\"\n+\"b\\n\""},
      {"equal records", Diff(Job("j", 1, 3, {{"x", 1}}), Job("j", 1, 3, {{"x", 1}})), ""},
      {"private field", Diff(Job("j", 1), Job("j", 2)), "-.retries: 1\n+.retries: 2"},
      {"optional set", Diff(Job("j", 1), Job("j", 1, 5)), "-.limit: <nil>\n+.limit: 5"},
      {"map entries by key",
       Diff(Job("j", 1, {}, {{"a", 1}, {"b", 2}}), Job("j", 1, {}, {{"b", 3}, {"c", 4}})),
       "-.counts[\"a\"]: 1\n-.counts[\"b\"]: 2\n+.counts[\"b\"]: 3\n+.counts[\"c\"]: 4"},
      {"list grows", Diff(std::vector<int>{1, 2}, std::vector<int>{1, 3, 4}),
       "-[1]: 2\n+[1]: 3\n+[2]: 4"},
      {"list shrinks", Diff(std::vector<int>{1, 2}, std::vector<int>{1}), "-[1]: 2"},
      {"pointees compared, not pointers",
       Diff(Wrapper{std::make_shared<Job>("j", 1), {}}, Wrapper{std::make_shared<Job>("j", 1), {}}),
       ""},
      {"nil pointer", Diff(Wrapper{nullptr, {}}, Wrapper{std::make_shared<Job>("j", 1), {}}),
       "-.job: <nil>\n+.job: {name: \"j\", retries: 1, limit: <nil>, counts: map[]}"},
      {"nested record in list",
       Diff(Wrapper{nullptr, {Job("a", 1)}}, Wrapper{nullptr, {Job("b", 1)}}),
       "-.history[0].name: \"a\"\n+.history[0].name: \"b\""},
      {"hash map reported in key order",
       Diff(std::unordered_map<int, bool>{{3, true}, {1, true}, {2, true}},
            std::unordered_map<int, bool>{{3, false}, {1, false}, {2, true}}),
       "-[1]: true\n+[1]: false\n-[3]: true\n+[3]: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace orvane::changeutil
