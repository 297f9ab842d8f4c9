// The checks operations make before they change the working set. The
// returning checks are methods of Tx (they load what they read); the two
// below guard invariants of output identities that only an engine fault can
// break, so they stop the process instead.
#pragma once

#include <cstdint>
#include <string>

#include "platform/model/identities.h"

namespace orvane::core::transaction {

class FieldStateChange;

// 3 MiB: the largest data a resource may carry.
inline constexpr uint64_t maxResourceDataSize = 3145728;

// A size in binary units from the largest down, zero parts left out:
// 3145729 is "3MiB1B", 4000000 is "3MiB834KiB256B", 0 is "0B".
std::string BinarySizeText(uint64_t size);

// Faults unless the field's new copy is live and carries an alternative ID.
void assertAIDCalculated(const FieldStateChange& fc);
// Faults when the new copy is live and already carries another alternative
// ID than newAID.
void assertFieldAIDShouldNotBeOverwritten(const FieldStateChange& fc,
                                          const model::AlternativeID& newAID);

}  // namespace orvane::core::transaction
