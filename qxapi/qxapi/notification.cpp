/*
 * Turns the event flags of a notification into text for logs. Both forms walk one table that pairs
 * a flag with its two names, so they list events in the same order and differ in the name column
 * picked and the text around it.
 */
#include "qxapi/qxapi/notification.h"

#include <array>

#include <fmt/format.h>

namespace orvane::qxapi {

namespace {

// The member pointer lets one loop read any flag. A flag without a row would be left out of both
// text forms, with no compile error.
struct EventName {
  bool ResourceEvents::*flag;
  std::string_view short_name;
  std::string_view long_name;
};

// The order of the log forms, which is not the declared order of the events.
constexpr std::array<EventName, 15> kEventNames{{
    {&ResourceEvents::ResourceCreated, "RCreate", "ResourceCreated"},
    {&ResourceEvents::ResourceDeleted, "RDel", "ResourceDeleted"},
    {&ResourceEvents::FieldCreated, "FCreate", "FieldCreated"},
    {&ResourceEvents::FieldGotError, "FErr", "FieldGotError"},
    {&ResourceEvents::InputSet, "InpSet", "InputSet"},
    {&ResourceEvents::InputsLocked, "AllInpLocked", "AllInputsLocked"},
    {&ResourceEvents::OutputsLocked, "AllOutLocked", "AllOutputsLocked"},
    {&ResourceEvents::AllInputsSet, "AllInpSet", "AllInputsSet"},
    {&ResourceEvents::ResourceReady, "RReady", "ResourceReady"},
    {&ResourceEvents::ResourceDuplicate, "RDup", "ResourceDuplicate"},
    {&ResourceEvents::ResourceError, "RErr", "ResourceError"},
    {&ResourceEvents::OutputSet, "OutRes", "OutputSet"},
    {&ResourceEvents::AllOutputsSet, "AllOutRes", "AllOutputsSet"},
    {&ResourceEvents::GenericOTWSet, "OTWSet", "GenericOTWSet"},
    {&ResourceEvents::DynamicChanged, "DynCh", "DynamicChanged"},
}};

// The name argument picks the column: InputsLocked and OutputSet with short_name give
// "AllInpLocked,OutRes".
std::string joinEvents(const ResourceEvents& e, std::string_view EventName::*name) {
  std::string out;
  for (const EventName& n : kEventNames) {
    if (!(e.*n.flag)) continue;
    // A comma goes in before a name once something is written, so no flags give an empty string.
    if (!out.empty()) out.push_back(',');
    out.append(n.*name);
  }
  return out;
}

}  // namespace

std::string Notification::ShortString() const { return joinEvents(*this, &EventName::short_name); }

std::string Notification::String() const {
  return fmt::format("Notification:sID=0x{:X},evID=0x{:X},rID={},events=[{}]", SubscriptionID,
                     EventID, ResourceID.String(), joinEvents(*this, &EventName::long_name));
}

}  // namespace orvane::qxapi
