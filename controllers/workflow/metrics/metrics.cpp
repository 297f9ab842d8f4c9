/*
 * Creates the workflow controller's counters and histograms while the program initialises its
 * statics, and supplies the code that times work and counts template runs by outcome. Each metric
 * passes through one of the small helpers below, which add the common name prefix and register it.
 * Counters are then updated directly through references, histograms and labelled counters through
 * shared pointers. The order of definitions matters: bucket sets come before the histograms that
 * use them, and a histogram before the timer function that captures it.
 */
#include "controllers/workflow/metrics/metrics.h"

namespace orvane::workflow::metrics {

namespace {

// Gives every metric of this file the same namespace and subsystem, so "virla_field_reads_total"
// is exported as controllers_workflow_virla_field_reads_total. The test holds its own copy of each
// name and help text, so a change to either string has to be made there too.
kxmonitoring::Opts opts(const char* name, const char* help) { return {kNamespace, kSubsystem, name, help, {}}; }

// Returns a reference, not a pointer: the counter has to outlive every user of the variables bound
// to it below.
prometheus::Counter& counter(const char* name, const char* help) { return kxmonitoring::NewCounter(opts(name, help)); }

// A counter family split by the single label "status". It has no series until WithLabelValues is
// first called with a value, so before that the family is absent from the exported page.
std::shared_ptr<kxmonitoring::CounterVec> byStatus(const char* name, const char* help) {
  return kxmonitoring::NewCounterVec(opts(name, help), {"status"});
}

std::shared_ptr<kxmonitoring::Histogram> histogram(const char* name, const char* help,
                                                   const std::vector<double>& buckets) {
  kxmonitoring::HistogramOpts o;
  // Assigns only the base part of o, which fills in the name and help fields in one go and leaves
  // the histogram's own fields alone. The buckets are therefore set separately on the next line.
  static_cast<kxmonitoring::Opts&>(o) = opts(name, help);
  o.buckets = buckets;
  return kxmonitoring::NewHistogram(o);
}

}  // namespace

// Two nested closures: the outer one starts a measurement, the inner one ends it. Nothing is
// stored between measurements, so one timer function can serve overlapping measurements from
// several threads, each with its own start time.
TimerFunc timeHistogramCollector(std::shared_ptr<kxmonitoring::Histogram> h) {
  // Captures the shared pointer by value, so the histogram stays alive as long as a timer or stop
  // function made from it does.
  return [h] {
    // Read on each call of the timer function, not when the collector is built. The steady clock
    // is used because it never goes backwards, so a change of the system time cannot give a
    // negative duration.
    const auto start = std::chrono::steady_clock::now();
    // The start time is copied into the stop function and never reset. Calling stop twice
    // therefore records two observations, both measured from the same start; a stop function that
    // is dropped without a call records nothing.
    return StopFunc([h, start] {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      // The histogram takes seconds as a double while the caller gets nanoseconds: 250 ms is
      // observed as 0.25 and returned as 250000000 ns.
      h->Observe(std::chrono::duration<double>(elapsed).count());
      return elapsed;
    });
  };
}

// Must stay above the histograms: statics of one translation unit are initialised from top to
// bottom, and a histogram defined earlier would read a vector that is not yet built. Bounds are
// inclusive and ascending, so 0.25 s counts in the 0.25 bucket, and 6 s only in the unbounded one.
const std::vector<double> kBucketsA = {0.005, 0.05, 0.1, 0.25, 0.5, 0.75, 1, 2, 3, 5};
// The coarser set, for steps that may take longer. It reaches 32 s but starts at 0.05 s, so 10 ms
// and 40 ms cannot be told apart here, while the first set separates them at 0.005 only from still
// shorter times.
const std::vector<double> kBucketsB = {0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8, 16, 32};

// Defined in registration order: one translation unit keeps it.

prometheus::Counter& MetricWorkflowResourceReadsSuccess =
    counter("virla_resource_reads_success",
            "Number of resource read operations performed by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowResourceWritesSuccess =
    counter("virla_resource_writes_success",
            "Number of resource write operations performed by the workflow controller (successful commit, no errors)");
// Counts bytes, not operations, so an update has to add the size of the data and not one per read.
prometheus::Counter& MetricWorkflowResourceDataReadBytesSuccess =
    counter("virla_resource_data_read_bytes_success",
            "Total bytes of resource data read by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowResourceDataWriteBytesSuccess =
    counter("virla_resource_data_write_bytes_success",
            "Total bytes of resource data written by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowResourceErrorWriteBytesSuccess =
    counter("virla_resource_error_write_bytes_success",
            "Total bytes of resource error messages written by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowFieldReadsSuccess =
    counter("virla_field_reads_success",
            "Number of field read operations performed by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowFieldWritesSuccess =
    counter("virla_field_writes_success",
            "Number of field write operations performed by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowFieldCreatesSuccess =
    counter("virla_field_creates_success",
            "Number of field create operations performed by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowMetadataReadsSuccess =
    counter("virla_metadata_reads_success",
            "Number of metadata read operations performed by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowMetadataWritesSuccess =
    counter("virla_metadata_writes_success",
            "Number of metadata write operations performed by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowFutureFieldsCreatedSuccess =
    counter("virla_future_fields_created_success",
            "Number of future fields created by the workflow controller (successful commit, no errors)");
prometheus::Counter& MetricWorkflowFutureMapsCreatedSuccess =
    counter("virla_future_maps_created_success",
            "Number of future field maps created by the workflow controller (successful commit, no errors)");
// From here on the same twelve quantities again, now with conflicts and errors included. A total
// minus its success counterpart is the work of runs without a clean commit: 10 reads in total and
// 7 successful leave 3.
prometheus::Counter& MetricWorkflowResourceReadsTotal =
    counter("virla_resource_reads_total",
            "Total number of resource read operations performed by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowResourceWritesTotal =
    counter("virla_resource_writes_total",
            "Total number of resource update opertaions performed by workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowResourceDataReadBytesTotal =
    counter("virla_resource_data_read_bytes_total",
            "Total bytes of resource data read by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowResourceDataWriteBytesTotal =
    counter("virla_resource_data_write_bytes_total",
            "Total bytes of resource data written by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowResourceErrorWriteBytesTotal =
    counter("virla_resource_error_write_bytes_total",
            "Total bytes of resource error messages written by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowFieldReadsTotal =
    counter("virla_field_reads_total",
            "Total number of field read operations performed by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowFieldWritesTotal =
    counter("virla_field_writes_total",
            "Total number of field write operations performed by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowFieldCreatesTotal =
    counter("virla_field_creates_total",
            "Total number of field create operations performed by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowMetadataReadsTotal =
    counter("virla_metadata_reads_total",
            "Total number of metadata read operations performed by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowMetadataWritesTotal =
    counter("virla_metadata_writes_total",
            "Total number of metadata write operations performed by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowFutureFieldsCreatedTotal =
    counter("virla_future_fields_created_total",
            "Total number of future fields created by the workflow controller (including conflicts and errors)");
prometheus::Counter& MetricWorkflowFutureMapsCreatedTotal =
    counter("virla_future_maps_created_total",
            "Total number of future field maps created by the workflow controller (including conflicts and errors)");
// The exported name comes from the string and not from the variable's name, so the two can be
// changed independently.
const std::shared_ptr<kxmonitoring::CounterVec> MetricWorkflowVirlaTempaltesProcessedTotal =
    byStatus("virla_template_runs_total", "Total amount of Virla template executions");
prometheus::Counter& MetricWorkflowVirlaTemplateCacheMisses =
    counter("virla_template_cache_misses",
            "Number of cache misses for Virla templates. Cache miss leads to template compilation.");
prometheus::Counter& MetricWorkflowVirlaTemplateCacheHits =
    counter("virla_template_cache_hits",
            "Number of cache hits for Virla templates. Cache hit allows to skip template compilation.");
prometheus::Counter& MetricWorkflowVirlaTemplateCacheFaults =
    counter("virla_template_cache_faults",
            "Number of cache failures for Virla templates, when runtime dependencies mismatch with the compiled template.");
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateReadTimeSeconds =
    histogram("virla_template_read_time_seconds", "Time spent reading Virla templates", kBucketsA);
// Has to follow the histogram above: the collector copies the shared pointer at this moment, and
// placed earlier it would capture a pointer that is not yet set.
const TimerFunc WorkflowVirlaTemplateReadTimeSeconds = timeHistogramCollector(MetricWorkflowVirlaTemplateReadTimeSeconds);
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateCompilationTimeSeconds =
    histogram("virla_template_compilation_time_seconds", "Time spent compiling Virla templates", kBucketsA);
// Evaluation and the metrics after it use the wider bounds, whereas reading and compiling use the
// finer ones that end at 5 s.
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateEvaluationTimeSeconds =
    histogram("virla_template_evaluation_time_seconds", "Time spent evaluating Virla templates", kBucketsB);
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateResourceReadTimeSeconds =
    histogram("virla_template_resource_read_time_seconds", "Time spent reading resources in Virla templates", kBucketsB);
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateResourceWriteTimeSeconds =
    histogram("virla_template_resource_write_time_seconds", "Time spent writing resources in Virla templates", kBucketsB);
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateFieldReadTimeSeconds =
    histogram("virla_template_field_read_time_seconds", "Time spent reading fields in Virla templates", kBucketsB);
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateFieldWriteTimeSeconds =
    histogram("virla_template_field_write_time_seconds", "Time spent writing fields in Virla templates", kBucketsB);
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateMetadataReadTimeSeconds =
    histogram("virla_template_metadata_read_time_seconds", "Time spent reading metadata in Virla templates", kBucketsB);
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateMetadataWriteTimeSeconds =
    histogram("virla_template_metadata_write_time_seconds", "Time spent writing metadata in Virla templates", kBucketsB);
const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateTotalHandlingTimeSeconds =
    histogram("virla_template_total_handling_time_seconds", "Time spent handling Virla templates (reading, compiling, evaluating)", kBucketsB);
// Takes its copy of the pointer here, so the same order rule holds as for the read timer.
const TimerFunc WorkflowVirlaTemplateTotalHandlingTimeSeconds = timeHistogramCollector(MetricWorkflowVirlaTemplateTotalHandlingTimeSeconds);
prometheus::Counter& MetricWorkflowExecutionQueueAdded = counter("execution_queue_added", "Number of tasks added to the execution queue");
// Split by status, unlike the counter of added tasks, so finished tasks have to be summed over the
// label before they are compared with the added ones.
const std::shared_ptr<kxmonitoring::CounterVec> MetricWorkflowExecutionQueueFinished =
    byStatus("execution_queue_finished", "Number of tasks finished from the execution queue");

void WorkflowVirlaTempaltesProcessedTotal(const kxerr::Error* err) {
  // The condition groups as (err && *err), so a null pointer is settled before it could be
  // dereferenced. The first call with each status also creates that series.
  MetricWorkflowVirlaTempaltesProcessedTotal->WithLabelValues({err && *err ? "error" : "success"}).Increment();
}

}  // namespace orvane::workflow::metrics
