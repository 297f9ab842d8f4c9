/*
 * Builds nested log sections and writes them out when a record is encoded. Items gather in one
 * ordered list, and the two marshal methods walk it front to back, either into the enclosing
 * object or as one object per item. Nothing is encoded while a section is being filled.
 */
#include "platform/model/logfield/logfield.h"

#include "util/kxjson/canonical.h"

namespace orvane::model::logfield {

namespace detail {

void AppendJSONString(std::string& out, std::string_view s) { kxjson::AppendString(out, s); }

}  // namespace detail

namespace {

// One field of a section written as an array element: an object holding
// just that field.
class AsObject final : public kxlog::ObjectMarshaler {
 public:
  explicit AsObject(const std::function<void(kxlog::ObjectEncoder&)>& add) : add_(add) {}
  kxerr::Error MarshalLogObject(kxlog::ObjectEncoder& enc) const override {
    add_(enc);
    return {};
  }

 private:
  const std::function<void(kxlog::ObjectEncoder&)>& add_;
};

}  // namespace

void Section::Item::AddTo(kxlog::ObjectEncoder& enc) const {
  if (inlined) {
    // An inline object's failure writes what it wrote; nothing else to do.
    (void)inlined->MarshalLogObject(enc);
  } else {
    field.AddTo(enc);
  }
}

std::shared_ptr<Section> Section::NewSection(std::string name) {
  auto child = std::make_shared<Section>();
  AddObject(std::move(name), child);
  return child;
}

void Section::AddField(kxlog::Field f) { items_.PushBack(Item{std::move(f), nullptr}); }

void Section::AddFields(const std::vector<kxlog::Field>& fields) {
  for (const kxlog::Field& f : fields) AddField(f);
}

void Section::AddArrayItem(std::shared_ptr<const kxlog::ObjectMarshaler> value) {
  // The skip field only fills the slot: AddTo looks at inlined first and reaches the field when
  // value is null.
  items_.PushBack(Item{kxlog::Skip(), std::move(value)});
}

kxerr::Error Section::MarshalLogObject(kxlog::ObjectEncoder& enc) const {
  for (auto e = items_.Front(); e; e = e->Next()) e->Value.AddTo(enc);
  return {};
}

kxerr::Error Section::MarshalLogArray(kxlog::ArrayEncoder& enc) const {
  for (auto e = items_.Front(); e; e = e->Next()) {
    const Item& item = e->Value;
    // AsObject keeps a reference to this function, so the wrapper is valid only within this loop
    // turn. An encoder error ends the walk, leaving later items unwritten.
    std::function<void(kxlog::ObjectEncoder&)> add = [&item](kxlog::ObjectEncoder& o) { item.AddTo(o); };
    if (kxerr::Error err = enc.AppendObject(AsObject(add))) return err;
  }
  return {};
}

}  // namespace orvane::model::logfield
