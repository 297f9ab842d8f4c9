// Step 1: transaction records to the 32-bit layout of table 0xE102, then the
// value statuses of notification records to the current numbering.
#include <memory>
#include <utility>

#include "platform/db/parsed_iterator.h"
#include "platform/migrations/migrator.h"
#include "platform/migrations/schema0/notification.h"
#include "platform/migrations/schema0/txinfo.h"
#include "platform/migrations/schema1/txinfo.h"
#include "platform/migrations/v001.h"
#include "platform/modules/instancemeta/instancemeta.h"
#include "util/kxslices/kxslices.h"

namespace orvane::migrations {
namespace {

// Closes an iterator on every way out, a stop included.
template <class It>
class Closing {
 public:
  // The guard keeps a reference, so it must be declared after the iterator. In the batch functions
  // the order is transaction, iterator, guard; destruction runs in reverse and closes the iterator
  // while its transaction still exists.
  explicit Closing(It& it) : it_(it) {}
  ~Closing() {
    if (!closed_) it_.Close();
  }
  void Close() {
    // Set first, so that the destructor does not close the iterator a second time.
    closed_ = true;
    it_.Close();
  }

 private:
  It& it_;
  bool closed_ = false;
};

// The text of entry i of a list, or a mark that the list has no such entry:
// one list may be a prefix of the other.
template <class T>
std::string EntryText(const std::vector<T>& list, ptrdiff_t i) {
  // For a list of two entries, index 2 gives the mark, where the subscript below would read past
  // the end.
  if (i < 0 || static_cast<size_t>(i) >= list.size()) return "<missing>";
  return list[i].String();
}

using TxParsedIterator = db::ParsedIterator<schema0::TxInfoKey, schema0::TxInfo>;

// Walks the old table and decodes each key and value into a local inside the callback. A decoding
// error comes back as the result of Key() or Value(), so the caller has to test both. The iterator
// reads through tx and must not outlive it.
std::unique_ptr<TxParsedIterator> OldTxInfos(db::LLTx& tx) {
  auto parser = db::KVParser<schema0::TxInfoKey, schema0::TxInfo>(
      [](db::PrefixIterator& it) -> kx::Result<schema0::TxInfoKey> {
        schema0::TxInfoKey k;
        if (kxerr::Error err = it.Key([&](db::ByteView b) { return k.UnmarshalBinary(b); })) return kx::Err(err);
        return k;
      },
      [](db::PrefixIterator& it) -> kx::Result<schema0::TxInfo> {
        schema0::TxInfo v;
        if (kxerr::Error err = it.Value([&](db::ByteView b) { return v.UnmarshalBinary(b); })) return kx::Err(err);
        return v;
      });
  return db::NewParsedIterator(tx.PrefixIterator(schema0::TableTransactionInformation), std::move(parser));
}

// One batch of the transaction-record phase; returns the records converted.
int MigrateTxInfoBatch(Migrator& m, const kxlog::Logger& logger) {
  // This phase needs no cursor: converted records leave the old table in the same commit that adds
  // the new ones, so each batch begins at the first record still there. A run that stops before
  // the commit leaves the batch to be done again from the old records.
  std::unique_ptr<db::LLTx> tx = m.safeOpenTx(logger, 1);
  std::unique_ptr<TxParsedIterator> it = OldTxInfos(*tx);
  Closing closing(*it);
  int batch = 0;
  while (it->Valid()) {
    // The key and the value are decoded, and kept by the parser, before the
    // writes below touch the current position.
    kx::Result<schema0::TxInfoKey> key = it->Key();
    if (!key) logger.Panic("failed to read TxInfo key from old DB table", kxlog::Err(key.error()));
    if (key->ID() == 0) {
      logger.Panic("failed to read TxInfo key from old DB table", kxlog::Err(kxerr::New("TxID cannot be equal to zero")));
    }
    kxlog::Logger l = logger.With(kxlog::Uint64("migratedTxID", key->ID()));
    kx::Result<schema0::TxInfo> value = it->Value();
    if (!value) l.Panic("failed to read TxInfo record from old DB table", kxlog::Err(value.error()));

    // The two record types are separate instances of one template and cannot be assigned to each
    // other, but their members have the same types and are copied one by one.
    schema1::TxInfo converted;
    converted.FieldsAffected = value->FieldsAffected;
    converted.Handled = value->Handled;
    converted.Events = value->Events;
    // The new key carries table number 0xE102, so the record is not met again by the iterator over
    // the old table.
    if (tx->SetNewValue(schema1::TxInfoKey(key->ID()), ToStored(converted))) {
      l.Panic("failed to save TxInfo record in new format");
    }
    // The new record is read back before the old one is deleted, so a record that does not survive
    // encoding stops the step while its source is still in place.
    v001_validateNewTxInfo(l, *tx, key->ID(), converted);
    if (tx->Delete(*key)) l.Panic("failed to drop old TxInfo record after convertation");
    ++batch;
    // Leaves without advancing; the next batch opens its own iterator and starts at the following
    // record.
    if (batch == kMigrationBatchSize) break;
    it->Next();
  }
  // The loop also ends when the iterator fails. Without this check a read failure would look like
  // a short last batch, and v001 would end the phase with records left behind.
  if (kxerr::Error err = it->Err()) logger.Panic("failed to read TxInfo key from old DB table", kxlog::Err(err));
  // Closed by hand because the guard's destructor would run only after the commit.
  closing.Close();
  if (kxerr::Error err = tx->Commit()) {
    tx->Discard();
    logger.Panic("failed to save TxInfo table migration batch", kxlog::Err(err));
  }
  return batch;
}

// One batch of the notification phase: the records after the stored cursor,
// renumbered and written back, and the cursor moved past them, in one
// transaction. Returns the records converted.
int MigrateNotificationBatch(Migrator& m, const kxlog::Logger& logger) {
  std::unique_ptr<db::LLTx> tx = m.safeOpenTx(logger, 1);
  auto store = modules::instancemeta::New(*tx);
  if (!store) logger.Panic("failed to read notification migration cursor", kxlog::Err(store.error()));
  db::Bytes cursor;
  // The result has two levels: a failed read stops the step, while a successful read of a missing
  // cursor means that no batch has been committed yet and the walk starts at the first record. The
  // bytes are copied because they are needed after the callback.
  auto found = store->GetValueIfExists(kNotificationCursorName, [&](db::ByteView b) {
    cursor.assign(b.begin(), b.end());
    return kxerr::Error();
  });
  if (!found) logger.Panic("failed to read notification migration cursor", kxlog::Err(found.error()));

  std::unique_ptr<db::PrefixIterator> it = tx->PrefixIterator(schema0::TableNotificationQueue);
  Closing closing(*it);
  if (*found) {
    // The smallest key after the cursor: the cursor's bytes and a zero byte.
    db::Bytes next = cursor;
    // A cursor of bytes 07 01 seeks to 07 01 00, and no key sorts between the two. Seeking to the
    // cursor itself would meet the last converted record again, and nothing in a record shows that
    // it was renumbered: a status already moved from 3 to 2 would become 1.
    next.push_back(0);
    if (kxerr::Error err = it->Seek(db::Encoded(std::move(next)))) {
      logger.Panic("failed to read notification migration cursor", kxlog::Err(err));
    }
  }
  int batch = 0;
  db::Bytes last;
  while (it->Valid()) {
    // Copies: the write below replaces the value under the current key.
    db::Bytes keyBytes = it->KeyCopy();
    db::Bytes valueBytes = it->ValueCopy();
    schema0::NotificationKey key;
    if (kxerr::Error err = key.UnmarshalBinary(keyBytes)) {
      logger.Panic("failed to read notification key", kxlog::Err(err));
    }
    kxlog::Logger l = logger.With(kxlog::String("notificationKey", key.String()));
    schema0::Notification n;
    if (kxerr::Error err = n.UnmarshalBinary(valueBytes)) l.Panic("failed to read notification record", kxlog::Err(err));
    if (kxerr::Error err = RenumberValueStatuses(n)) {
      l.Panic("failed to convert notification record", kxlog::Err(err));
    }
    // The record goes back under its own key bytes, since only the value changes in this phase.
    if (kxerr::Error err = tx->SetValue(db::Encoded(keyBytes), ToStored(n))) {
      l.Panic("failed to save notification record in new format", kxlog::Err(err));
    }
    // Moved only after the write has used the bytes; after the loop, last holds the key of the
    // final record converted.
    last = std::move(keyBytes);
    ++batch;
    if (batch == kMigrationBatchSize) break;
    it->Next();
  }
  if (kxerr::Error err = it->Err()) logger.Panic("failed to read notification key", kxlog::Err(err));
  closing.Close();
  // With no record converted, last is empty, and storing it would lose the position reached by
  // earlier batches.
  if (batch > 0) {
    if (kxerr::Error err = store->SetValue(kNotificationCursorName, db::Encoded(std::move(last)))) {
      tx->Discard();
      logger.Panic("failed to save notification migration batch", kxlog::Err(err));
    }
  }
  // The store works on this same transaction, so values and cursor are committed together. If they
  // were committed apart, a stop in between could leave renumbered records after the cursor, to be
  // renumbered once more.
  if (kxerr::Error err = tx->Commit()) {
    tx->Discard();
    logger.Panic("failed to save notification migration batch", kxlog::Err(err));
  }
  return batch;
}

// Maps 1, 2, 3 to 0, 1, 2 and accepts an absent info as nothing to do. The range is checked before
// the subtraction, since 0 would otherwise wrap to 65535. Applying it twice is not harmless: 3
// becomes 2 and then 1, and a status already at 0 is refused.
kxerr::Error RenumberOne(std::optional<schema0::FieldInfo>& fi) {
  if (!fi) return {};
  uint16_t v = fi->valueStatus.Value();
  if (v < 1 || v > 3) {
    return kxerr::Newf("value status {} of field {} has no current counterpart", v, fi->fieldID.String());
  }
  fi->valueStatus = schema0::ValueStatus(static_cast<uint16_t>(v - 1));
  return {};
}

}  // namespace

kxerr::Error RenumberValueStatuses(schema0::Notification& n) {
  // The binding is a reference, so the infos change in place. Old is converted before New, which
  // is why a failure on New leaves Old already renumbered.
  for (auto& [id, change] : n.change.FieldChanges) {
    if (kxerr::Error err = RenumberOne(change.Old)) return err;
    if (kxerr::Error err = RenumberOne(change.New)) return err;
  }
  return {};
}

void v001_validateNewTxInfo(const kxlog::Logger& logger, db::LLTx& tx, uint64_t newK, const schema1::TxInfo& txInfo) {
  schema1::TxInfo read;
  // Reads through the transaction that wrote the record, before its commit.
  if (kxerr::Error err =
          tx.GetValue(schema1::TxInfoKey(newK), [&](db::ByteView b) { return read.UnmarshalBinary(b); })) {
    logger.Panic("failed to read TxInfo value in new format from DB", kxlog::Err(err));
  }
  // Equal sizes together with the lookup of each original key below prove that both maps hold the
  // same resources, because map keys are unique.
  if (txInfo.FieldsAffected.size() != read.FieldsAffected.size()) {
    logger.Panic(
        "record validation failed: 'FieldsAffected' lists have different lengths before and after serialization",
        kxlog::Int("origLength", static_cast<int64_t>(txInfo.FieldsAffected.size())),
        kxlog::Int("dbLength", static_cast<int64_t>(read.FieldsAffected.size())));
  }
  for (const auto& [rid, fields] : txInfo.FieldsAffected) {
    auto found = read.FieldsAffected.find(rid);
    if (found == read.FieldsAffected.end()) {
      logger.Panic("record validation failed: lost item in 'FieldsAffected' after serialization",
                   kxlog::String("resourceID", rid.String()));
    }
    // -1 means no difference. The lengths of these lists are not compared beforehand, so lists of
    // two and three fields with a common start differ at index 2, which only one of them has;
    // EntryText handles that.
    ptrdiff_t d = kxslices::FindFirstDiff(fields, found->second);
    if (d != -1) {
      logger.Panic(
          "record validation failed: records in 'FieldsAffected' list of resource differ in original and serialized "
          "records",
          kxlog::String("resourceID", rid.String()), kxlog::Int("fieldIndex", d),
          kxlog::String("origFieldID", EntryText(fields, d)), kxlog::String("dbFieldID", EntryText(found->second, d)));
    }
  }
  if (txInfo.Handled.size() != read.Handled.size()) {
    logger.Panic("record validation failed: 'Handled' lists have different lengths before and after serialization",
                 kxlog::Int("origLength", static_cast<int64_t>(txInfo.Handled.size())),
                 kxlog::Int("dbLength", static_cast<int64_t>(read.Handled.size())));
  }
  // The lengths are equal by now, so an index found here is valid in both lists.
  if (ptrdiff_t d = kxslices::FindFirstDiff(txInfo.Handled, read.Handled); d != -1) {
    logger.Panic("record validation failed: records in 'Handled'' list differ in original and serialized records",
                 kxlog::Int("eventIndex", d), kxlog::String("origEventID", txInfo.Handled[d].String()),
                 kxlog::String("dbEventID", read.Handled[d].String()));
  }
  if (txInfo.Events.size() != read.Events.size()) {
    logger.Panic("record validation failed: 'Events' lists have different lengths before and after serialization",
                 kxlog::Int("origLength", static_cast<int64_t>(txInfo.Events.size())),
                 kxlog::Int("dbLength", static_cast<int64_t>(read.Events.size())));
  }
  ptrdiff_t d = kxslices::FindFirstDiffFn(
      txInfo.Events, read.Events, [](const schema0::SystemEventInfo& a, const schema0::SystemEventInfo& b) {
        // Compares the event bodies by content, as the decoded record holds its own body objects
        // and their addresses say nothing.
        return a.CreatedBy == b.CreatedBy && a.Event && b.Event && a.Event->IsEqual(*b.Event);
      });
  if (d != -1) {
    logger.Panic("record validation failed: records in 'Events'' list differ in original and serialized records",
                 kxlog::Int("eventIndex", d), kxlog::String("origEvent", txInfo.Events[d].Event->String()),
                 kxlog::String("dbEvent", read.Events[d].Event->String()));
  }
}

// Runs the two phases one after the other, each as a series of separately committed batches. A
// repeated run continues with what is left: the remaining old transaction records, then the
// notifications after the cursor. The totals count the records of this run only.
void v001(Migrator& m, const kxlog::Logger& logger) {
  logger.Info("migrating TxInfo records to extend maximum transaction size", kxlog::Int("batchSize", kMigrationBatchSize));
  int64_t total = 0;
  for (;;) {
    int n = MigrateTxInfoBatch(m, logger);
    total += n;
    // A short batch means that the table is exhausted. If the number of records is an exact
    // multiple of the batch size, one more batch returns 0 and ends the loop.
    if (n < kMigrationBatchSize) break;
  }
  logger.Info("TxInfo records migration is done", kxlog::Int("recordsUpdated", total));

  logger.Info("migrating notification records to the current value status numbering",
              kxlog::Int("batchSize", kMigrationBatchSize));
  int64_t notifications = 0;
  for (;;) {
    int n = MigrateNotificationBatch(m, logger);
    notifications += n;
    // Here a final empty batch leaves the stored cursor as it is.
    if (n < kMigrationBatchSize) break;
  }
  logger.Info("notification records migration is done", kxlog::Int("recordsUpdated", notifications));
}

}  // namespace orvane::migrations
