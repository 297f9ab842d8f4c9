// How a transaction is opened: its name, whether it writes, and the form of
// the errors it records. Apart from itx.h so that the modules' transaction
// factories take it without the whole engine interface.
#pragma once

#include <string_view>

namespace orvane::interfaces::itx {

// How a transaction is opened. A default record is a read-only transaction
// with plain resource errors. REQUIRES: name stays valid during the call
// that takes the record (the transaction keeps a copy).
struct TxOptions {
  // Default empty. Names the transaction in its log records, its span and
  // its statistics.
  std::string_view name;
  // Default false: read-only, with number 0; every change fails with
  // ErrReadOnly and the commit writes nothing. True: writable; opening it
  // takes the next transaction number.
  bool writable = false;
  // Default false. The resource errors made in the transaction keep a
  // chain's entries and their paths as JSON instead of one flat message.
  bool formatted_errors = false;
};

}  // namespace orvane::interfaces::itx
