// The libraries of old-style templates. Their texts are kept here alone so
// that a later text replaces these without touching their users; until
// then each exports an empty map, so an old-style template that imports
// one compiles.
#include "controllers/workflow/lang/script.h"

namespace orvane::workflow::lang {

const std::string& Kx() {
  static const std::string kText = "export {}\n";
  return kText;
}

const std::string& KxStd() {
  static const std::string kText = "export {}\n";
  return kText;
}

const std::string& KxStat() {
  static const std::string kText = "export {}\n";
  return kText;
}

std::vector<LibInfo> LegacyLibs() {
  return {LibInfo{"kx", "1.0.0", kxhash::Hash128Value(), Kx()},
          LibInfo{"kxstd", "1.0.0", kxhash::Hash128Value(), KxStd()},
          LibInfo{"kxstat", "1.0.0", kxhash::Hash128Value(), KxStat()}};
}

}  // namespace orvane::workflow::lang
