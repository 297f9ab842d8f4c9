#include "util/kxyaml/document.h"

#include <yaml-cpp/eventhandler.h>

#include <sstream>
#include <string>

namespace orvane::kxyaml {
namespace {

struct TooDeep {};

// Reads the events of the documents only to see its nesting, so that a
// document nested too deeply ends before it is built.
class DepthProbe final : public YAML::EventHandler {
 public:
  explicit DepthProbe(int max) : max_(max) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    enter();
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    enter();
  }
  void OnMapEnd() override { --depth_; }

 private:
  void enter() {
    if (++depth_ > max_) throw TooDeep{};
  }
  const int max_;
  int depth_ = 0;
};

kx::Result<YAML::Node> load(std::string_view text, const DocumentLimits& limits,
                            bool none_is_null) {
  if (text.size() > limits.max_bytes)
    return kx::Err(kxerr::Newf("yaml: the text is larger than {} bytes", limits.max_bytes));
  const std::string copy(text);
  try {
    std::istringstream in(copy);
    YAML::Parser parser(in);
    DepthProbe probe(limits.max_depth);
    if (!parser.HandleNextDocument(probe)) {
      if (none_is_null) return YAML::Node();
      return kx::Err(kxerr::New("EOF"));
    }
    // The rest of the stream must read too, as a whole stream did before.
    // Each document the reader makes takes at least one byte of text, so
    // more documents than bytes are a reader that no longer moves on (a
    // lone "," is read as empty documents without end).
    for (size_t docs = 1; parser.HandleNextDocument(probe);) {
      if (++docs > copy.size() + 1)
        return kx::Err(kxerr::New("yaml: the text does not read as YAML documents"));
    }
    // The probe read the same first document that Load builds.
    return YAML::Load(copy);
  } catch (const TooDeep&) {
    return kx::Err(kxerr::Newf("yaml: nested deeper than {} levels", limits.max_depth));
  } catch (const YAML::Exception& e) {
    return kx::Err(kxerr::New(e.what()));
  }
}

}  // namespace

kx::Result<YAML::Node> LoadDocument(std::string_view text, const DocumentLimits& limits) {
  return load(text, limits, false);
}

kx::Result<YAML::Node> LoadText(std::string_view text, const DocumentLimits& limits) {
  return load(text, limits, true);
}

}  // namespace orvane::kxyaml
