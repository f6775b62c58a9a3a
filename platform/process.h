#pragma once

namespace treacle {

// Sets up the process for serving: SIGPIPE ignored (a closed peer is an
// error, never a dead process), SIGINT and SIGTERM end the process at once
// with exit status 2, the soft open-files limit raised to the hard one, and
// the timer slack made as small as the kernel allows, so that short sleeps
// end on time.
void InitProcess();

// Only the SIGPIPE part of InitProcess, for tests that use sockets.
void IgnoreSigpipe();

}  // namespace treacle
