/*
 * Stops unfinished blocks in the listed UserProject resources by deleting their fields.
 * CancelRunningBlocks opens one write transaction, walks the projects and calls CancelInProject on
 * them, sharing a Counters object with it for the closing log record. The first error ends the
 * walk and discards the transaction, so the deletions of all projects are committed together or
 * not at all.
 */
#include "platform/core/maintenance/cancel_blocks.h"

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/coresvc/core.h"
#include "platform/core/qx/qx.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/filters.h"

namespace orvane::core::maintenance {
namespace {

// The client application's field suffixes; their order decides which suffix
// names a block when a name ends with more than one.
constexpr std::array<std::string_view, 6> kPreviousCopySuffixes = {
    "-prodCtxPrevious",    "-prodUiCtxPrevious",    "-prodOutputPrevious",
    "-stagingCtxPrevious", "-stagingUiCtxPrevious", "-stagingOutputPrevious"};
// Used twice: an unfinished field with one of these suffixes marks its block, and then the fields
// with all four suffixes are deleted for that block.
constexpr std::array<std::string_view, 4> kRunningBlockSuffixes = {"-prodArgs", "-prodCtx",
                                                                   "-prodOutput", "-prodUiCtx"};

// Named as the closing log record's fields are.
struct Counters {
  int64_t projectsTreated = 0;            // NOLINT(readability-identifier-naming)
  int64_t projectsWithStoppedBlocks = 0;  // NOLINT(readability-identifier-naming)
  int64_t blocksStopped = 0;              // NOLINT(readability-identifier-naming)
};

bool EndsWithAny(std::string_view name, const auto& suffixes) {
  for (auto s : suffixes) {
    if (name.ends_with(s)) return true;
  }
  return false;
}

kxerr::Error DeleteBlockField(interfaces::itx::Tx& tx, const kxlog::Logger& log,
                              const model::FieldID& field) {
  log.Debug("deleting block field");
  return kxerr::Wrapf(tx.DeleteField(field), "failed to delete field {:?} to cancel running block",
                      field.String());
}

kxerr::Error CancelInProject(interfaces::itx::Tx& tx, const kxlog::Logger& logger,
                             model::ResourceID project, Counters& counters) {
  ++counters.projectsTreated;
  logger.Debug("processing project", kxlog::String("project", project.String()));
  auto fields = tx.GetFields(project);
  if (!fields) {
    return kxerr::Wrapf(fields.error(),
                        "failed to read project's {:?} fields to cancel running blocks",
                        project.String());
  }
  // A set, because several fields can lead to the same block: unfinished b1-prodArgs and
  // b1-prodCtx give the single entry b1, which is counted once in blocksStopped and deleted in one
  // pass.
  std::set<std::string> blocks;
  bool touched = false;
  for (const auto& f : *fields) {
    const std::string& name = f.ID().Name();
    auto log = logger.With(kxlog::String("blockField", f.ID().String()));
    log.Debug("processing block field");
    // Tested before the final-value check, so these copies are deleted whether or not they are
    // final. They mark the project as touched but add no block.
    if (EndsWithAny(name, kPreviousCopySuffixes)) {
      if (auto err = DeleteBlockField(tx, log, f.ID())) return err;
      touched = true;
      continue;
    }
    // A block whose fields are all final is left alone. One field that is not final is enough to
    // select the block, and its final fields are then deleted as well.
    if (f.IsFinalValue()) continue;
    for (auto suffix : kRunningBlockSuffixes) {
      if (!name.ends_with(suffix)) continue;
      // For b1-prodUiCtx the name has 12 characters and the suffix 10, so the first 2 remain: b1.
      std::string block = name.substr(0, name.size() - suffix.size());
      log.Debug("will cancel block run: output is not ready", kxlog::String("blockID", block));
      blocks.insert(std::move(block));
      touched = true;
      break;
    }
  }
  for (const auto& block : blocks) {
    ++counters.blocksStopped;
    for (auto suffix : kRunningBlockSuffixes) {
      model::FieldID field(block + std::string(suffix), project);
      // A production field the block never had is no error: the engine
      // ignores the deletion of a missing field.
      if (auto err =
              DeleteBlockField(tx, logger.With(kxlog::String("blockField", field.String())), field))
        return err;
    }
  }
  if (touched) ++counters.projectsWithStoppedBlocks;
  return {};
}

}  // namespace

kxerr::Error CancelRunningBlocks(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                 core::coresvc::Core& service) {
  core::qx::Qx& core = service.CoreObject();
  logger.Info("Cancelling all running blocks in all projects");
  auto opened = core.NewTx(ctx, {.name = "PlatformBlocksCancellation", .writable = true, .formatted_errors = true});
  if (!opened) return opened.error();
  auto& tx = **opened;

  Counters counters;
  kxerr::Error failed;
  auto projects = tx.ListResourcesByType(model::NewResourceTypeFilter("UserProject", "2"), {});
  if (!projects) {
    failed =
        kxerr::Wrap(projects.error(), "failed to iterate user projects to cancel running blocks");
  } else {
    (*projects)([&](const model::ResourceInfo& project, const kxerr::Error& err) {
      if (err) {
        failed = kxerr::Wrap(err, "failed to iterate user projects to cancel running blocks");
        return false;
      }
      // An error stays in failed for the check after the listing and ends the iteration; an empty
      // one moves on to the next project.
      failed = CancelInProject(tx, logger, project.ID(), counters);
      return !failed;
    });
  }
  if (failed) {
    tx.Discard();
    return failed;
  }

  // Both counters are tested because a project may lose nothing but previous copies: blocksStopped
  // is then 0 while projectsWithStoppedBlocks is 1, and the second record is written.
  if (counters.blocksStopped == 0 && counters.projectsWithStoppedBlocks == 0) {
    logger.Info("All prjects were scanned. No running blocks found",
                kxlog::Int64("projectsTreated", counters.projectsTreated));
  } else {
    logger.Info("All projects were scanned. Running blocks were stopped",
                kxlog::Int64("projectsTreated", counters.projectsTreated),
                kxlog::Int64("projectsWithStoppedBlocks", counters.projectsWithStoppedBlocks),
                kxlog::Int64("blocksStopped", counters.blocksStopped));
  }
  kxerr::Error err = tx.Commit();
  tx.Discard();  // after a failed commit the engine still wants it; after a good one it does
                 // nothing
  return err;
}

}  // namespace orvane::core::maintenance
