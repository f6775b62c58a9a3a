#pragma once

namespace treacle {

// Sets up the process for serving. Call it first thing in main, before
// anything opens a descriptor:
// - descriptors 0, 1 and 2 that were closed at start are opened on /dev/null,
//   so that no listener or client socket can take the number that the log
//   writes to;
// - the local time zone is loaded now, while descriptors are free, since the
//   C library tries once and would stay at UTC if that try failed;
// - SIGPIPE is ignored (a closed peer is an error, never a dead process), and
//   SIGINT and SIGTERM end the process at once with exit status 2, and so do
//   SIGHUP and SIGQUIT unless they were ignored at start (nohup);
// - the soft open-files limit is raised to the hard one;
// - the number of malloc arenas is bounded, so that the address space grows
//   with the connections, not with the threads;
// - the timer slack is made as small as the kernel allows, so that short
//   sleeps end on time.
void InitProcess();

// Only the SIGPIPE part of InitProcess, for tests that use sockets.
void IgnoreSigpipe();

// Only the open-files part of InitProcess: raises the soft limit to the hard
// one, and returns the soft limit it leaves (0 when it cannot be read).
unsigned long RaiseOpenFilesLimit();

}  // namespace treacle
