// The MIB status printer of pvn: what a radio, a BSS or a station can do and
// how it is doing, as a column of right-aligned labels and their values.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/dot11_records.h"

// Print the status of whichever records are given (each may be NULL) to
// standard output. The views are filled radio first (PHY), then BSS (LMAC,
// HMAC), then station (LSTA, HSTA), a later source overwriting an earlier.
void pvn_print_mib(const struct dot11_phy_mib *phy, const struct dot11_lmac_mib *lmac,
                   const struct dot11_hmac_mib *hmac, const struct dot11_lsta_mib *lsta,
                   const struct dot11_hsta_mib *hsta);

// One "<prefix> EDCA AC_<category>: " line for each of the four access
// categories whose values are not all zero.
void pvn_print_edca(const struct dot11_edca *edca, const char *prefix);

// One "<label> <n> SS: MCS 0-<m>" line for every spatial stream 1-8 whose
// 2-bit value is not 3; m is 7 plus the value times step (1 for VHT maps,
// 2 for HE maps).
void pvn_print_mcs_map(const char *label, const u8 *map, unsigned step);
