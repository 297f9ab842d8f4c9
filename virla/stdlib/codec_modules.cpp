// The base64 and hex modules: adapters over the codecs of virla/stdlib/
// encoding. Their members carry no name, so calls are named
// "user-function:" alone.
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/encoding/encoding.h"
#include "virla/stdlib/members.h"

namespace orvane::virla::stdlib {
namespace {

Obj Encoder(const encoding::Base64& enc) {
  return NewMember("", FuncAYRS([&enc](std::string& b) { return enc.Encode(b); }));
}

Obj Decoder(const encoding::Base64& enc) {
  return NewMember("", FuncASRYE([&enc](Text s) { return enc.Decode(s); }));
}

}  // namespace

const Ref<ObjectMap>& base64Module() {
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>(MakeRef<ObjectMap>(ObjectMap::Entries{
      {"encode", Encoder(encoding::kStdEncoding)},
      {"decode", Decoder(encoding::kStdEncoding)},
      {"raw_encode", Encoder(encoding::kRawStdEncoding)},
      {"raw_decode", Decoder(encoding::kRawStdEncoding)},
      {"url_encode", Encoder(encoding::kURLEncoding)},
      {"url_decode", Decoder(encoding::kURLEncoding)},
      {"raw_url_encode", Encoder(encoding::kRawURLEncoding)},
      {"raw_url_decode", Decoder(encoding::kRawURLEncoding)},
  }));
  return members;
}

const Ref<ObjectMap>& hexModule() {
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>(MakeRef<ObjectMap>(ObjectMap::Entries{
      {"encode", NewMember("", FuncAYRS([](std::string& b) { return encoding::HexEncode(b); }))},
      {"decode", NewMember("", FuncASRYE([](Text s) { return encoding::HexDecode(s); }))},
  }));
  return members;
}

}  // namespace orvane::virla::stdlib
