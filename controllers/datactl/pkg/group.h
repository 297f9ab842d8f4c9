// The data controllers of the server as one controller group, "Data": the
// main data manager, one storage controller per configured storage (and,
// as they come, the importer and the transfer controllers), each wrapped
// for the framework on an in-process network of its own. Building the group
// registers and starts nothing: the members do that when the server's
// service chain starts the group.
//
// Thread safety: called once while the server is assembled.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "controllers/datactl/cfg/service.h"
#include "controllers/shared/ctlsdk/group.h"
#include "qxapi/qxapi/client.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"
#include "util/tracing/tracing.h"

namespace orvane::datactl::pkg {

// The group "Data" of the controllers that config asks for, in the order
// main data manager, importer, storages, transfers. Every controller gets
// env's logger, tracer and client, and its own copy of config's common
// settings; env's dialer reaches the core for the importer alone. Never
// fails: a storage's settings that do not work show when that controller
// registers.
kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, cfg::Service config);

// NewController with the in-process networks made by network (given the
// network's base name) instead of kxnet::NamedInProc.
using networkFactory = std::function<std::shared_ptr<kxnet::Network>(std::string_view name)>;
kx::Result<std::shared_ptr<ctlsdk::ControllerGroup>> newControllerGroup(
    kxlog::Logger logger, std::shared_ptr<tracing::TraceTracer> tracer, std::shared_ptr<qxapi::Qx> client,
    std::shared_ptr<kxnet::Dialer> dialer, cfg::Service config, const networkFactory& network);

}  // namespace orvane::datactl::pkg
