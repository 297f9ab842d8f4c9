// Notification filters read from storage, each asked to accept a change
// summary read from the same input.
#include "fuzz/record_fuzz.h"
#include "platform/model/filters.h"
#include "platform/model/notifications.h"

namespace {

using namespace orvane;

// The input holds the filter behind a one-byte length, then the summary in all the bytes left.
// Accept is reached only when both records read, so a broken filter ends the run before the
// summary is looked at.
template <class F>
void Check(fuzz::Input& in) {
  F filter;
  if (!fuzz::CheckRecordInto(fuzz::View(in.Part()), filter)) return;
  model::ResourceChangeSummary summary;
  if (!fuzz::CheckRecordInto(fuzz::View(in.Rest()), summary)) return;
  (void)filter.Accept(summary);  // any answer; it must only not fail
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.Byte() % 3) {
    case 0: Check<model::ResourceFilter>(in); break;
    case 1: Check<model::EventFilter>(in); break;
    default: Check<model::NotificationFilter>(in); break;
  }
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  std::vector<std::string> out;
  const std::string summary = fuzz::Encode(model::ResourceChangeSummary{});
  // Lays out a seed the way Check takes it apart: kind, filter length, filter, summary. A filter
  // of 10 bytes gives kind, 10, those bytes, then the summary. The length has a single byte, so
  // the layout holds for filters of up to 255 bytes.
  auto add = [&](uint8_t kind, const auto& filter) {
    if (auto enc = fuzz::TryEncode(filter)) {
      out.push_back(fuzz::Tagged(kind, std::string(1, static_cast<char>(enc->size())) + *enc + summary));
    }
  };
  add(0, model::ResourceFilter{});
  add(0, model::NewResourceTypeFilter("kind", "1"));
  add(0, model::ResourceFilterOf(model::ResourceID(7)));
  model::EventFilter events;
  events.All = true;
  add(1, events);
  model::NotificationFilter notification;
  notification.All = true;
  add(2, notification);
  return out;
}
