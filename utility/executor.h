// The executor of pvn: turns one parsed command into requests of the
// control client library and prints the results to standard output.
#pragma once

#include "daemon/catalogue/dot11_records.h"
#include "utility/command.h"

// Execute one command of the types 0 to 44 on the daemon whose control
// socket is at path: 0, or -1 with errno (the client library's error, or
// EOPNOTSUPP for a command that this build cannot carry out). Nothing is
// printed on failure, except the note that a command is not available.
int pvn_execute(const char *path, const struct pvn_command *command);

// The info command; it needs no daemon.
int pvn_info(const struct pvn_command *command);

// Open the interface through the WLAN driver back ends in table order and
// copy the first accepting driver's PHY and LMAC records to the outputs
// that are given: 0, or -1 with the errno of the last back end
// (EOPNOTSUPP when none set one).
int pvn_probe_driver(u32 ifindex, int band, struct dot11_phy_mib *phy, struct dot11_lmac_mib *lmac);

// Write "<what> is not available in this version of pvn" to standard error
// and fail with EOPNOTSUPP: -1.
int pvn_not_available(const char *what);
