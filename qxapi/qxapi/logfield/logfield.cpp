/*
 * Builds the named log fields for client records; a notification ID travels as two integers and
 * becomes text when the field is encoded.
 */
#include "qxapi/qxapi/logfield/logfield.h"

#include <memory>

namespace orvane::qxapi::logfield {

namespace {
class NotificationIdValue final : public kxlog::ReflectedValue {
 public:
  NotificationIdValue(uint64_t s, uint64_t e) : s_(s), e_(e) {}
  kxerr::Error EncodeJSON(std::string& out) const override {
    // Appends to out and writes the quotes itself, since the result must be a JSON string: 0x1A
    // and 255 give "0x1A:0xFF".
    out += fmt::format("\"0x{:X}:0x{:X}\"", s_, e_);
    return {};
  }

 private:
  uint64_t s_;
  uint64_t e_;
};
}  // namespace

kxlog::Field Cause(const kxerr::Error& err) {
  if (!err) return kxlog::Skip();
  return kxlog::NamedErr("cause", err);
}

kxlog::Field CtxCause(const kxctx::Context& ctx) { return Cause(ctx.Cause()); }

kxlog::Field NotificationID(uint64_t subscriptionID, uint64_t eventID) {
  return kxlog::Reflect("notificationID",
                        std::make_shared<NotificationIdValue>(subscriptionID, eventID));
}

kxlog::Field Attempt(int n) { return kxlog::Int("attempt", n); }

}  // namespace orvane::qxapi::logfield
