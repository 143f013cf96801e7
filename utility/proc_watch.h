// The process-exit watch of pvn: a netlink socket of the kernel's process
// connector with a socket filter that lets through only the exit event of
// one process. The long-running operations (listen, tap, divert, manage)
// wait on it to learn that the daemon they serve has gone.
#pragma once

#include <sys/types.h>

// A descriptor that becomes readable when the process exits, or -1 with
// errno: EINVAL for a negative process ID, or the socket's error. Opening it
// needs the privilege that the kernel requires for the process connector,
// and a network namespace where the connector answers (the initial one);
// elsewhere it fails and the caller falls back to polling the process.
int proc_watch_exit(pid_t pid);
