// The IP firewall rule printer: one binary rule as one line of the rule
// language, covering every field of the record, also those that the
// restricted compiler never writes.
#pragma once

#include <cstddef>

#include "daemon/catalogue/policy_records.h"

// Writes the rule into buffer, at most size bytes with the terminating NUL;
// a line that does not fit is cut as by snprintf. Returns buffer.
char *ipfw_rule_format(const struct ipfw_rulespec *rule, char *buffer, size_t size);
