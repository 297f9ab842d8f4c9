/*
 * Turns a stored map of named references into an in-memory record and answers key lookups on it.
 * GetRunCommandRefsV1 walks the map's inputs in name order, picks a reader by the type of the
 * resource each input points to, and files the result in one of four maps. The lookups then need
 * no transaction: they search those maps and return a value with a flag. Callers have to test the
 * flag, because a miss still yields a value that looks usable.
 */
#include "qxapi/kinds/runcmd_refs.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

// The value is copied out, so the result may outlive the record. A missing key gives a
// default-constructed value and false, which requires the mapped type to be default-constructible.
template <class M>
std::pair<typename M::mapped_type, bool> lookup(const M& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {typename M::mapped_type{}, false};
  return {it->second, true};
}

template <class M, class IdOf>
std::string describeMap(const M& m, IdOf idOf) {
  // Entries follow the map's key order with one space between them, for example
  // map[both:{id:NG:0x4} ext:{id:NG:0x3}]; an empty map gives map[].
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k + ":{id:" + idOf(v).String() + "}";
  }
  return out + "]";
}

// The view a reader of a reference's kind takes; a resource of the wrong
// kind fails with the client library's permanent error.
template <class View>
kx::Result<View> viewOf(const qxapi::ResourceInfo& r) {
  if constexpr (std::is_same_v<View, qxapi::ValueResource>) {
    return qxapi::NewValueResource(r);
  } else if constexpr (std::is_same_v<View, qxapi::StructuralResource>) {
    return qxapi::NewStructuralResource(r);
  } else {
    // Here View is ResourceInfo itself: nothing is converted or checked, so the caller has to test
    // the type beforehand.
    return r;
  }
}

// The record of a read; its view is the one the caller already holds.
template <class Record, class View>
kx::Result<Record> recordOf(kx::Result<RecordView<Record, View>> got) {
  if (!got) return kx::Err(got.error());
  return std::move(got->record);
}

// Reads one reference through read and stores it under name.
template <class View, class Read, class M>
kxerr::Error readRef(const qxapi::ResourceInfo& r, Read read, M& target, const std::string& name) {
  auto view = viewOf<View>(r);
  if (!view) return view.error();
  auto v = read(std::optional<View>(std::move(*view)));
  if (!v) return v.error();
  // Reached only when both the view and the read succeeded, so a failed reference leaves no
  // half-made entry under name.
  target[name] = std::move(*v);
  return {};
}

}  // namespace

std::pair<ValueV1<std::string>, bool> RunCommandRefsV1::String(const std::string& key) const {
  return lookup(string_refs_, key);
}

// Searches the map directly, because lookup would copy the whole value record just to take its
// text.
std::pair<std::string, bool> RunCommandRefsV1::StringValue(const std::string& key) const {
  auto it = string_refs_.find(key);
  if (it == string_refs_.end()) return {"", false};
  return {it->second.Value(), true};
}

std::pair<ExecutableInfoV1, bool> RunCommandRefsV1::Executable(const std::string& key) const {
  return lookup(executable_refs_, key);
}

std::pair<InstalledPackageV1, bool> RunCommandRefsV1::Package(const std::string& key) const {
  return lookup(package_refs_, key);
}

std::pair<RunEnvV1, bool> RunCommandRefsV1::RunEnvironment(const std::string& key) const {
  return lookup(run_environments_, key);
}

std::pair<std::string, bool> RunCommandRefsV1::PackagePath(std::string_view root, const std::string& key) const {
  auto it = package_refs_.find(key);
  if (it == package_refs_.end()) return {std::string(root), false};
  return {it->second.Path(root), true};
}

std::pair<std::string, bool> RunCommandRefsV1::RunEnvPath(std::string_view root, const std::string& key) const {
  auto it = run_environments_.find(key);
  if (it == run_environments_.end()) return {std::string(root), false};
  return {it->second.Path(root), true};
}

// The flags decide, not the texts, so a string reference that holds an empty text still wins over
// a package of the same key. When nothing matches, the answer is the miss of RunEnvPath: root and
// false.
std::pair<std::string, bool> RunCommandRefsV1::AnyValue(std::string_view root, const std::string& key) const {
  if (auto s = StringValue(key); s.second) return s;
  if (auto p = PackagePath(root, key); p.second) return p;
  return RunEnvPath(root, key);
}

std::string RunCommandRefsV1::Describe() const {
  auto id = [](const auto& v) { return v.ID(); };
  return "{id:" + id_.String() + " stringRefs:" + describeMap(string_refs_, id) +
         " executableRefs:" + describeMap(executable_refs_, id) + " packageRefs:" + describeMap(package_refs_, id) +
         " runEnvironments:" + describeMap(run_environments_, id) + "}";
}

kx::Result<RecordView<RunCommandRefsV1, qxapi::StructuralResource>> GetRunCommandRefsV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info) {
  RunCommandRefsV1 out;
  auto full = loadResourceFields(tx, id, info);
  // On failure r falls back to the caller's info, which may be empty, and the error is kept apart
  // in lerr. That is why lerr has to be tested before r is dereferenced.
  std::optional<qxapi::StructuralResource> loaded = full ? std::move(*full) : info;
  kxerr::Error lerr = full ? kxerr::Error() : full.error();
  std::optional<qxapi::StructuralResource> r = std::move(loaded);
  auto result = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to get {} resource {}", kxfmt::Quote(RunCommandRefsV1Type.String()),
                                kxfmt::Quote(id.String())));
  };
  if (lerr) return result(lerr);
  out.id_ = r->ID();

  // Sorted, so that the joined field errors come in the same order on every
  // read.
  std::vector<std::pair<std::string, qxapi::FieldValuePtr>> inputs(r->Inputs().begin(), r->Inputs().end());
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<kxerr::Error> fieldErrors;
  for (const auto& [name, field] : inputs) {
    if (!field) continue;
    if (field->HasError()) {
      fieldErrors.push_back(tx.GetError(field->Error));
      continue;
    }
    // After the first input in error the loop only looks for further errors. With inputs a
    // (value), b (error), c (value) and d (error), a is read, c is passed over, and the read fails
    // with b and d together. Had reading a failed, that failure would have returned at once,
    // without b and d.
    if (!fieldErrors.empty() || !field->HasValue()) continue;
    const std::string q = kxfmt::Quote(name);
    auto got = tx.GetResource(field->Value, true);
    if (!got) return result(kxerr::Wrapf(got.error(), "failed to read value of key {} of refs map", q));
    const qxapi::ResourceType& t = got->Type;
    const qxapi::ResourceID vid = got->ID;
    std::string_view what;
    kxerr::Error err;
    // Both types count as strings, so the actual t is handed on to GetValueV1. Only the type is
    // tested here: a JSON object of JsonV1Type also enters this branch and fails in the reader.
    if (t == qxapi::ResourceType{"json/string", "1"} || t == JsonV1Type) {
      what = "string";
      // The lambda holds t and vid by reference, which works because readRef calls it before
      // returning, while got is still alive.
      err = readRef<qxapi::ValueResource>(
          *got, [&](const auto& v) { return recordOf(GetValueV1<std::string>(tx, t, vid, v)); }, out.string_refs_,
          name);
    } else if (t == ExecutableInfoV1Type) {
      what = "executable";
      err = readRef<qxapi::ValueResource>(
          *got, [&](const auto& v) { return recordOf(GetExecutableInfoV1(tx, vid, v)); }, out.executable_refs_,
          name);
    } else if (t == InstalledPackageV1Type) {
      what = "package";
      err = readRef<qxapi::ResourceInfo>(
          *got, [&](const auto& v) { return recordOf(GetInstalledPackageV1(tx, vid, v)); }, out.package_refs_,
          name);
    } else if (IsRunEnvV1Type(t.Name, t.Version)) {
      // A predicate on name and version selects this branch, not a comparison with one constant,
      // so environments of more than one type can land here.
      what = "run environment";
      err = readRef<qxapi::StructuralResource>(
          *got, [&](const auto& v) { return recordOf(GetRunEnvV1(tx, "", vid, v, {})); }, out.run_environments_,
          name);
    } else {
      // Skipping the input instead would make its key look absent to later lookups.
      return result(qxapi::NewPermanentError(
          kxerr::Newf("unknown type in {} of refs map: {}", q, got->StringShort())));
    }
    if (err) return result(kxerr::Wrapf(err, "failed to read value of {} {} of refs map", what, q));
  }
  // Tested after the loop so that the inputs in error are all gathered first. A map without inputs
  // passes and gives a record with its id and four empty maps.
  if (!fieldErrors.empty()) return result(kxerr::JoinList(fieldErrors));
  return RecordView<RunCommandRefsV1, qxapi::StructuralResource>{std::move(out), std::move(r)};
}

}  // namespace orvane::kinds
