// A wired link for the 802.1X tests: two namespaces of the test's own
// joined by a veth pair, the authenticator's end in one and the
// supplicant's in the other, both up.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../common/shell.h"

// Namespaces of the same names left from an earlier run go first; made is
// set once the namespaces exist (the caller removes them). The ends get the
// addresses mac + ":01" (authenticator) and mac + ":02" (supplicant).
inline void make_wired_link(const std::string &ns_auth, const std::string &ns_supp, const std::string &if_auth,
                            const std::string &if_supp, const std::string &mac, bool &made) {
  sh("ip netns del " + ns_auth + " 2>/dev/null");
  sh("ip netns del " + ns_supp + " 2>/dev/null");
  ASSERT_EQ(sh("ip netns add " + ns_auth + " && ip netns add " + ns_supp), 0);
  made = true;
  ASSERT_EQ(sh("ip -n " + ns_auth + " link add " + if_auth + " address " + mac + ":01 type veth peer name " + if_supp +
               " netns " + ns_supp + " address " + mac + ":02 && ip -n " + ns_auth + " link set " + if_auth +
               " up && ip -n " + ns_supp + " link set " + if_supp + " up"),
            0);
}
