// Messages of the client API as a client sends them: decoded, validated and,
// where the engine takes them in, converted to the model; a converted
// record's stored form round-trips.
#include "fuzz/record_fuzz.h"
#include "platform/model/convert/convert.h"
#include "qxapi/qxapiproto/resource_error.h"
#include "qxapi/qxapiproto/validate.h"
#include "qxapiproto/api_types.pb.h"
#include "qxapiproto/base_types.pb.h"
#include "qxapiproto/resource_types.pb.h"

namespace {

using namespace orvane;
namespace pb = ::Velmorin::QX;

// Takes all input that is left, so anything else a case needs must be read before it. On false the
// message may be partly filled and is not used.
template <class M>
bool Decode(fuzz::Input& in, M& msg) {
  const std::string_view body = in.Rest();
  return msg.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

// An error message written under a cap stays within it, and reads back.
void CheckResourceError(fuzz::Input& in) {
  qxapiproto::ResourceError e;
  e.max_length = static_cast<int64_t>(in.Byte()) << 8 | in.Byte();
  // Folds the 16-bit value into -32768..32767, so 0xffff becomes -1 and caps of zero and below are
  // tried as well.
  if (e.max_length >= 0x8000) e.max_length -= 0x10000;
  e.message = std::string(in.Rest());
  auto out = e.Marshal();
  if (!out) return;
  if (e.max_length > 0) {
    // The cap counts the message as written in the JSON, escapes included. The empty frame is 14
    // bytes, so a cap of 20 allows at most 34.
    FUZZ_CHECK(out->size() <= std::string_view(R"({"message":""})").size() + static_cast<size_t>(e.max_length));
  }
  qxapiproto::ResourceError back;
  // Unmarshal returns an error, hence the negation. A message cut in the middle of an escape
  // sequence would fail here.
  FUZZ_CHECK(!back.Unmarshal(*out));
}

void Run(fuzz::Input& in) {
  // The numbers must match the tags in OrvaneFuzzSeeds, or a seed is decoded as another message
  // type. 5 has no label and falls to default, the field reference.
  switch (in.Byte() % 7) {
    case 0: {
      pb::API::Resource r;
      if (Decode(in, r)) (void)qxapiproto::Validate(r);
      break;
    }
    case 1: {
      pb::API::Field f;
      if (!Decode(in, f)) break;
      (void)qxapiproto::Validate(f);
      (void)qxapiproto::Validate(f.type());
      break;
    }
    case 2: {
      pb::API::ResourceSchema s;
      if (!Decode(in, s)) break;
      // The schema goes in without a prior Validate, so the conversion has to cope with any
      // decoded message; only a converted one is encoded and read back.
      if (auto m = model::convert::ResourceSchemaToModel(&s)) {
        model::ResourceSchema back;
        (void)fuzz::CheckRecordInto(fuzz::View(fuzz::Encode(*m)), back);
      }
      break;
    }
    case 3: {
      pb::RTypes::NotificationFilter nf;
      if (!Decode(in, nf)) break;
      // True means refused. Only a filter that passes this check and the model's own is required
      // to survive the round trip.
      if (qxapiproto::Validate(nf)) break;
      model::NotificationFilter f = model::convert::NotificationFilterToModel(nf);
      if (f.ResourceFilter::Validate()) break;
      model::NotificationFilter back;
      FUZZ_CHECK(fuzz::CheckRecordInto(fuzz::View(fuzz::Encode(f)), back));
      break;
    }
    case 4: {
      pb::Base::ResourceType t;
      if (!Decode(in, t)) break;
      (void)qxapiproto::Validate(t);
      (void)model::convert::ResourceTypeToModel(&t);
      (void)qxapiproto::ValidateControllerType(t.name());
      break;
    }
    case 6: CheckResourceError(in); break;
    default: {
      pb::Base::FieldRef ref;
      if (Decode(in, ref)) (void)qxapiproto::Validate(&ref);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Run(in);
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  std::vector<std::string> out;
  auto add = [&](uint8_t kind, const google::protobuf::MessageLite& m) {
    out.push_back(fuzz::Tagged(kind, m.SerializeAsString()));
  };
  pb::API::Resource r;
  r.set_id(7);
  r.mutable_type()->set_name("kind");
  r.mutable_type()->set_version("1");
  add(0, r);
  pb::API::Field f;
  f.mutable_id()->set_resource_id(7);
  f.mutable_id()->set_field_name("input");
  add(1, f);
  pb::API::ResourceSchema s;
  *s.mutable_type() = r.type();
  auto* fs = s.add_fields();
  fs->set_name("a");
  add(2, s);
  pb::RTypes::NotificationFilter nf;
  nf.mutable_event_filter()->set_all(true);
  add(3, nf);
  add(4, r.type());
  pb::Base::FieldRef ref;
  ref.set_resource_id(7);
  ref.set_field_name("a");
  add(5, ref);
  // The explicit length 2 keeps the zero byte, which would otherwise end the literal. Both bytes
  // go into max_length; the quotes in the text need escaping in JSON.
  out.push_back(fuzz::Tagged(6, std::string("\x00\x14", 2) + "an error <with> \"escapes\" & more"));
  return out;
}
