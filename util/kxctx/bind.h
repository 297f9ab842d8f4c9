// Contexts derived from two others: a context bound to a second one (it also
// ends when that one does, with its cause), and a context that outlives its
// parent by a grace period, so that work can finish for a while after a stop
// was requested.
//
// Thread safety: as for every context; the functions may be called from any
// thread. No thread is started: the watchers are stop callbacks, the delays
// entries of the shared timer.
#pragma once

#include "util/kxctx/kxctx.h"

namespace orvane::kxctx {

// A cancellable child of ctx that is also cancelled, with bindTo's cause, when
// bindTo ends.
std::pair<Context, CancelCauseFunc> BindCause(const Context& ctx, const Context& bindTo);
// BindCause whose cancel function cancels with Canceled.
std::pair<Context, CancelFunc> Bind(const Context& ctx, const Context& bindTo);

// Blocks until ctx ends or delay has passed, whichever is first; in the second
// case calls cancel (on this thread).
void CancelWithDelay(const Context& ctx, const CancelFunc& cancel, Clock::duration delay);

// delay 0: a cancellable child of parent. Otherwise a new context, not a
// child of parent (it carries none of parent's values or its deadline), that
// ends delay after parent ends, with parent's cause, or earlier through the
// returned function.
std::pair<Context, CancelCauseFunc> WithDelayCause(const Context& parent, Clock::duration delay);
// WithDelayCause whose cancel function cancels with Canceled.
std::pair<Context, CancelFunc> WithDelay(const Context& parent, Clock::duration delay);

}  // namespace orvane::kxctx
