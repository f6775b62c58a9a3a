#pragma once

// The two-way relay of a CONNECT: one call of proxy per direction, each on a
// thread of its own.

#include "platform/error.h"
#include "platform/io.h"
#include "platform/queue.h"

namespace treacle::socks5 {

// A connection whose sending direction can be shut down on its own. The
// relay asks its destination for it at run time.
using closeWriter = treacle::CloseWriter;

// One relay direction: copies `src` to `dst` until end of stream (no error)
// or a failure, shuts down `dst`'s sending direction when it has one, and
// posts the outcome to `errCh`, which must have room for it. An exception
// from the copy is a failure too (CaughtError), and a thread ended under it
// posts ErrThreadEnded: an outcome is always posted. Only an exception from
// the shutdown, after the outcome is known, leaves proxy.
void proxy(Writer& dst, Reader& src, BoundedQueue<Error>& errCh);

}  // namespace treacle::socks5
