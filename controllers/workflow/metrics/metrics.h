// The workflow controller's metrics: what template evaluations did to the
// graph (added after every evaluation to the totals, and after a clean
// commit to the successes), the compiled-template cache, template runs and
// the execution queue, and the times of reading, compiling and evaluating.
// All are registered in the process-wide registry when the program starts,
// in a fixed order, exactly once; the controller updates them.
//
// Thread safety: the variables are written during static initialisation
// only; every metric may be updated from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/kxerr/kxerr.h"
#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::workflow::metrics {

inline constexpr const char* kNamespace = "controllers";
inline constexpr const char* kSubsystem = "workflow";

// Gives the time since its timer function was called, and observes it.
using StopFunc = std::function<std::chrono::nanoseconds()>;
// Starts one measurement.
using TimerFunc = std::function<StopFunc()>;

// A timer function over h: each call notes the time and gives the stop
// function that observes the elapsed seconds in h.
TimerFunc timeHistogramCollector(std::shared_ptr<kxmonitoring::Histogram> h);

// Upper bounds in seconds of the two bucket sets.
extern const std::vector<double> kBucketsA;
extern const std::vector<double> kBucketsB;

// Operation counters: successes, then totals.
extern prometheus::Counter& MetricWorkflowResourceReadsSuccess;
extern prometheus::Counter& MetricWorkflowResourceWritesSuccess;
extern prometheus::Counter& MetricWorkflowResourceDataReadBytesSuccess;
extern prometheus::Counter& MetricWorkflowResourceDataWriteBytesSuccess;
extern prometheus::Counter& MetricWorkflowResourceErrorWriteBytesSuccess;
extern prometheus::Counter& MetricWorkflowFieldReadsSuccess;
extern prometheus::Counter& MetricWorkflowFieldWritesSuccess;
extern prometheus::Counter& MetricWorkflowFieldCreatesSuccess;
extern prometheus::Counter& MetricWorkflowMetadataReadsSuccess;
extern prometheus::Counter& MetricWorkflowMetadataWritesSuccess;
extern prometheus::Counter& MetricWorkflowFutureFieldsCreatedSuccess;
extern prometheus::Counter& MetricWorkflowFutureMapsCreatedSuccess;
extern prometheus::Counter& MetricWorkflowResourceReadsTotal;
extern prometheus::Counter& MetricWorkflowResourceWritesTotal;
extern prometheus::Counter& MetricWorkflowResourceDataReadBytesTotal;
extern prometheus::Counter& MetricWorkflowResourceDataWriteBytesTotal;
extern prometheus::Counter& MetricWorkflowResourceErrorWriteBytesTotal;
extern prometheus::Counter& MetricWorkflowFieldReadsTotal;
extern prometheus::Counter& MetricWorkflowFieldWritesTotal;
extern prometheus::Counter& MetricWorkflowFieldCreatesTotal;
extern prometheus::Counter& MetricWorkflowMetadataReadsTotal;
extern prometheus::Counter& MetricWorkflowMetadataWritesTotal;
extern prometheus::Counter& MetricWorkflowFutureFieldsCreatedTotal;
extern prometheus::Counter& MetricWorkflowFutureMapsCreatedTotal;

// Template runs by "status" ("success" or "error").
extern const std::shared_ptr<kxmonitoring::CounterVec> MetricWorkflowVirlaTempaltesProcessedTotal;
// One run: "error" when *err holds an error, else "success" (also for a
// null err).
void WorkflowVirlaTempaltesProcessedTotal(const kxerr::Error* err);

// The compiled-template cache.
extern prometheus::Counter& MetricWorkflowVirlaTemplateCacheMisses;
extern prometheus::Counter& MetricWorkflowVirlaTemplateCacheHits;
extern prometheus::Counter& MetricWorkflowVirlaTemplateCacheFaults;

// Durations in seconds.
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateReadTimeSeconds;
extern const TimerFunc WorkflowVirlaTemplateReadTimeSeconds;
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateCompilationTimeSeconds;
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateEvaluationTimeSeconds;
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateResourceReadTimeSeconds;
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateResourceWriteTimeSeconds;
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateFieldReadTimeSeconds;
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateFieldWriteTimeSeconds;
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateMetadataReadTimeSeconds;
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateMetadataWriteTimeSeconds;
extern const std::shared_ptr<kxmonitoring::Histogram> MetricWorkflowVirlaTemplateTotalHandlingTimeSeconds;
extern const TimerFunc WorkflowVirlaTemplateTotalHandlingTimeSeconds;

// The template execution queue; finished tasks by "status".
extern prometheus::Counter& MetricWorkflowExecutionQueueAdded;
extern const std::shared_ptr<kxmonitoring::CounterVec> MetricWorkflowExecutionQueueFinished;

}  // namespace orvane::workflow::metrics
