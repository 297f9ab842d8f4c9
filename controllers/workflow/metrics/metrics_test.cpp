/*
 * Checks the exported metrics page against a hand-written table, and the timer functions against
 * real sleeps. The metrics are process-wide, so the tests share their values: the first one
 * expects zeros before it updates anything, and has to run before the timer test when both run in
 * one process. Both search the page text with Line, which needs a newline in front of the page.
 * The first test also hands the page to promtool for an independent check of its format.
 */
#include "controllers/workflow/metrics/metrics.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace orvane::workflow::metrics {
namespace {

using namespace std::chrono_literals;

// Runs promtool over the text and returns what it printed, with the raw wait status in rc. That
// status must be decoded with WIFEXITED and WEXITSTATUS. If the pipe cannot be opened rc is -1,
// which does not decode as a normal exit, so the caller's check fails.
std::string Promtool(const std::string& text, int* rc) {
  // A writable array and not a pointer to a literal, because mkstemp replaces the X characters in
  // place with the name it chose.
  char path[] = "/tmp/workflow_metrics.XXXXXX";
  const int fd = mkstemp(path);
  // Only the unique file name is needed; the text is written through a separate stream.
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  std::string out;
  // Standard error is merged into the pipe so that complaints printed there reach the returned
  // string as well.
  FILE* p = popen(("/usr/bin/promtool check metrics < " + std::string(path) + " 2>&1").c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  *rc = p ? pclose(p) : -1;
  std::remove(path);
  return out;
}

// Returns the first whole line that begins with start, without its newline, or an empty string if
// there is none. Callers end start with a space or a closing brace, so that a name does not match
// a longer name beginning the same way.
std::string Line(const std::string& text, const std::string& start) {
  // Searching for the newline as well ties the match to the beginning of a line. The very first
  // line is found only because callers put a newline in front of the text.
  const size_t at = text.find("\n" + start);
  if (at == std::string::npos) return "";
  // For "\nab 1\ncd 2\n" and start "cd ", at is 5 and the next newline is at 10, so 4 characters
  // from position 6 give "cd 2". On a last line without a newline the length becomes huge and
  // substr cuts it at the end of the text.
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Every metric in registration order: name, help, kind (with its bucket
// set). The page lists families by name, so the order itself is not seen.
struct Want {
  // Without the common prefix, which the test puts in front.
  const char* name;
  const char* help;
  // One of "counter", "labelled", "histogram:A" or "histogram:B"; the letter after the colon
  // selects kBucketsA or kBucketsB.
  const char* kind;
};
// The expected texts are written out here and not taken from the metrics, so an accidental change
// of a name or help text shows up as a failure. A new metric needs a row here and a new count in
// the test below.
const Want kAll[] = {
      {"virla_resource_reads_success", "Number of resource read operations performed by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_resource_writes_success", "Number of resource write operations performed by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_resource_data_read_bytes_success", "Total bytes of resource data read by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_resource_data_write_bytes_success", "Total bytes of resource data written by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_resource_error_write_bytes_success", "Total bytes of resource error messages written by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_field_reads_success", "Number of field read operations performed by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_field_writes_success", "Number of field write operations performed by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_field_creates_success", "Number of field create operations performed by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_metadata_reads_success", "Number of metadata read operations performed by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_metadata_writes_success", "Number of metadata write operations performed by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_future_fields_created_success", "Number of future fields created by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_future_maps_created_success", "Number of future field maps created by the workflow controller (successful commit, no errors)", "counter"},
      {"virla_resource_reads_total", "Total number of resource read operations performed by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_resource_writes_total", "Total number of resource update opertaions performed by workflow controller (including conflicts and errors)", "counter"},
      {"virla_resource_data_read_bytes_total", "Total bytes of resource data read by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_resource_data_write_bytes_total", "Total bytes of resource data written by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_resource_error_write_bytes_total", "Total bytes of resource error messages written by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_field_reads_total", "Total number of field read operations performed by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_field_writes_total", "Total number of field write operations performed by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_field_creates_total", "Total number of field create operations performed by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_metadata_reads_total", "Total number of metadata read operations performed by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_metadata_writes_total", "Total number of metadata write operations performed by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_future_fields_created_total", "Total number of future fields created by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_future_maps_created_total", "Total number of future field maps created by the workflow controller (including conflicts and errors)", "counter"},
      {"virla_template_runs_total", "Total amount of Virla template executions", "labelled"},
      {"virla_template_cache_misses", "Number of cache misses for Virla templates. Cache miss leads to template compilation.", "counter"},
      {"virla_template_cache_hits", "Number of cache hits for Virla templates. Cache hit allows to skip template compilation.", "counter"},
      {"virla_template_cache_faults", "Number of cache failures for Virla templates, when runtime dependencies mismatch with the compiled template.", "counter"},
      {"virla_template_read_time_seconds", "Time spent reading Virla templates", "histogram:A"},
      {"virla_template_compilation_time_seconds", "Time spent compiling Virla templates", "histogram:A"},
      {"virla_template_evaluation_time_seconds", "Time spent evaluating Virla templates", "histogram:B"},
      {"virla_template_resource_read_time_seconds", "Time spent reading resources in Virla templates", "histogram:B"},
      {"virla_template_resource_write_time_seconds", "Time spent writing resources in Virla templates", "histogram:B"},
      {"virla_template_field_read_time_seconds", "Time spent reading fields in Virla templates", "histogram:B"},
      {"virla_template_field_write_time_seconds", "Time spent writing fields in Virla templates", "histogram:B"},
      {"virla_template_metadata_read_time_seconds", "Time spent reading metadata in Virla templates", "histogram:B"},
      {"virla_template_metadata_write_time_seconds", "Time spent writing metadata in Virla templates", "histogram:B"},
      {"virla_template_total_handling_time_seconds", "Time spent handling Virla templates (reading, compiling, evaluating)", "histogram:B"},
      {"execution_queue_added", "Number of tasks added to the execution queue", "counter"},
      {"execution_queue_finished", "Number of tasks finished from the execution queue", "labelled"},
};

TEST(WorkflowMetricsTest, RegisteredWithTheirHelpBucketsAndZeroValues) {
  // 28 plain counters, 2 labelled ones and 10 histograms. This guards against a row being dropped
  // from the table, since the loops check only what it lists.
  ASSERT_EQ(std::size(kAll), 40u);
  // Taken before any update in this test, so the zeros below describe the state straight after
  // registration.
  const std::string text = "\n" + kxmonitoring::ExpositionText();
  for (const Want& w : kAll) {
    SCOPED_TRACE(w.name);
    const std::string full = std::string("controllers_workflow_") + w.name;
    const std::string kind(w.kind);
    const bool hist = kind.starts_with("histogram");
    // A labelled family shows no lines before its first series.
    if (kind == "labelled") {
      // Even the help line must be missing; the help and type of these families are checked
      // further down, once each has a series.
      EXPECT_EQ(Line(text, "# HELP " + full + " "), "");
      continue;
    }
    EXPECT_EQ(Line(text, "# HELP " + full + " "), "# HELP " + full + " " + w.help);
    EXPECT_EQ(Line(text, "# TYPE " + full + " "), "# TYPE " + full + (hist ? " histogram" : " counter"));
    if (!hist) {
      // Before any update: plain counters read 0, labelled ones have no series.
      const std::string sample = Line(text, full + " ");
      if (!sample.empty()) {
        EXPECT_EQ(sample, full + " 0");
      }
      continue;
    }
    // Only the two histogram kinds get this far, so whatever does not end in ":A" uses the second
    // set.
    const std::vector<double>& buckets = kind.ends_with(":A") ? kBucketsA : kBucketsB;
    for (double b : buckets) {
      // The "{}" format gives the shortest form of a double, so 1.0 becomes "1" and 0.005 stays
      // "0.005", the form expected in the le label.
      EXPECT_EQ(Line(text, full + "_bucket{le=\"" + fmt::format("{}", b) + "\"}"),
                full + "_bucket{le=\"" + fmt::format("{}", b) + "\"} 0");
    }
    EXPECT_EQ(Line(text, full + "_bucket{le=\"+Inf\"}"), full + "_bucket{le=\"+Inf\"} 0");
    // The unbounded bucket and the count have to agree, as each observation falls in both.
    EXPECT_EQ(Line(text, full + "_count "), full + "_count 0");
  }

  // Feed a little of everything and have the page checked.
  MetricWorkflowResourceReadsTotal.Increment(3);
  // Creates the first series of this family, which makes its help and type lines appear on the
  // next page.
  MetricWorkflowVirlaTempaltesProcessedTotal->WithLabelValues({"success"}).Increment();
  MetricWorkflowExecutionQueueFinished->WithLabelValues({"error"}).Increment();
  MetricWorkflowVirlaTemplateCompilationTimeSeconds->Observe(0.25);
  MetricWorkflowVirlaTemplateEvaluationTimeSeconds->Observe(0.25);
  // Beyond the highest bound of 32, to show that such a value is still counted in the unbounded
  // bucket.
  MetricWorkflowVirlaTemplateEvaluationTimeSeconds->Observe(40);
  const std::string after = "\n" + kxmonitoring::ExpositionText();
  int rc = 0;
  // The leading newline was added for Line only, so it is removed before promtool sees the page.
  const std::string problems = Promtool(after.substr(1), &rc);
  // Status 3 is a naming lint: the counters' names are fixed by the
  // dashboards that read them, so the only advice allowed is the suffix one.
  EXPECT_TRUE(WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3)) << problems;
  // When promtool has no advice the output is empty and the loop does nothing; any line other than
  // the suffix advice fails.
  std::istringstream lines(problems);
  for (std::string l; std::getline(lines, l);) {
    EXPECT_NE(l.find("counter metrics should have \"_total\" suffix"), std::string::npos) << l;
  }
  // Second pass for the families skipped above. They are exported with the type "counter", since
  // the label does not alter the kind of metric.
  for (const Want& w : kAll) {
    if (std::string(w.kind) != "labelled") continue;
    const std::string full = std::string("controllers_workflow_") + w.name;
    EXPECT_EQ(Line(after, "# HELP " + full + " "), "# HELP " + full + " " + w.help);
    EXPECT_EQ(Line(after, "# TYPE " + full + " "), "# TYPE " + full + " counter");
  }
  // Exactly 3 proves that the page reports this counter's own value, and that nothing else in the
  // process had touched it.
  EXPECT_EQ(Line(after, "controllers_workflow_virla_resource_reads_total "), "controllers_workflow_virla_resource_reads_total 3");
  EXPECT_EQ(Line(after, "controllers_workflow_virla_template_runs_total{status=\"success\"} "),
            "controllers_workflow_virla_template_runs_total{status=\"success\"} 1");
  const std::string c = "controllers_workflow_virla_template_compilation_time_seconds_bucket{le=";
  // Buckets are cumulative, each counting all observations up to its bound, so the single 0.25 s
  // is absent at 0.1 and present from 0.25 upwards.
  EXPECT_EQ(Line(after, c + "\"0.1\"}"), c + "\"0.1\"} 0");
  EXPECT_EQ(Line(after, c + "\"0.25\"}"), c + "\"0.25\"} 1") << "an upper bound is inside its bucket";
  const std::string e = "controllers_workflow_virla_template_evaluation_time_seconds_bucket{le=";
  EXPECT_EQ(Line(after, e + "\"0.25\"}"), e + "\"0.25\"} 1");
  EXPECT_EQ(Line(after, e + "\"32\"}"), e + "\"32\"} 1") << "40 s only in the unbounded bucket";
  // Both observations, 0.25 and 40, are within infinity, hence 2 against 1 at the bound of 32.
  EXPECT_EQ(Line(after, e + "\"+Inf\"}"), e + "\"+Inf\"} 2");
}

TEST(WorkflowMetricsTest, TimerStopFunctionsObserveSinceTheirStart) {
  // The measurement begins with this call, so it has to come before the first sleep.
  StopFunc stop = WorkflowVirlaTemplateReadTimeSeconds();
  // A second timer running at the same time; its single stop must land in its own histogram and
  // not in the other one.
  StopFunc other = WorkflowVirlaTemplateTotalHandlingTimeSeconds();
  // Not waits: the time that the timers measure.
  std::this_thread::sleep_for(20ms);
  const auto first = stop();
  std::this_thread::sleep_for(20ms);
  // The same stop function again, about 40 ms after the start: it gives the whole time and not
  // just the 20 ms since the first stop.
  const auto second = stop();
  // Only lower bounds are tested, because a sleep may last longer than asked on a busy machine but
  // not shorter.
  EXPECT_GE(first, 20ms);
  EXPECT_GE(second, first + 20ms) << "each call measures from the timer function's call";
  (void)other();
  const std::string text = "\n" + kxmonitoring::ExpositionText();
  // Two, since both calls of the one stop function were observed. The exact number also relies on
  // the other test leaving this histogram and the total handling one without observations.
  EXPECT_EQ(Line(text, "controllers_workflow_virla_template_read_time_seconds_count "),
            "controllers_workflow_virla_template_read_time_seconds_count 2");
  EXPECT_EQ(Line(text, "controllers_workflow_virla_template_total_handling_time_seconds_count "),
            "controllers_workflow_virla_template_total_handling_time_seconds_count 1");
}

}  // namespace
}  // namespace orvane::workflow::metrics
