// Handlers of the node-specific and station requests: each finds its node
// (node index at +8) or flow (node index at +8, flow id at +12), calls the
// slot of the node type's control table and builds the reply. A missing
// node, flow or device gives ENOENT, a type without the slot EOPNOTSUPP.
// Each follows the handler contract of daemon/control/dispatch.h.
#pragma once

#include <sys/types.h>

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"

struct pvnd_control;

#define PVND_CTL_NODE_HANDLER(name) \
  ssize_t pvnd_ctl_cmd_##name(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity)

PVND_CTL_NODE_HANDLER(get_phy);
PVND_CTL_NODE_HANDLER(tune_phy);
PVND_CTL_NODE_HANDLER(get_lmac);
PVND_CTL_NODE_HANDLER(tune_lmac);
PVND_CTL_NODE_HANDLER(get_template);
PVND_CTL_NODE_HANDLER(tune_template);
PVND_CTL_NODE_HANDLER(get_hmac);
PVND_CTL_NODE_HANDLER(tune_hmac);
PVND_CTL_NODE_HANDLER(get_ipfw);
PVND_CTL_NODE_HANDLER(tune_ipfw);
PVND_CTL_NODE_HANDLER(get_macset);
PVND_CTL_NODE_HANDLER(tune_macset);
PVND_CTL_NODE_HANDLER(get_hostset);
PVND_CTL_NODE_HANDLER(tune_hostset);
PVND_CTL_NODE_HANDLER(get_tracking);
PVND_CTL_NODE_HANDLER(get_tcpip);
PVND_CTL_NODE_HANDLER(get_lsta);
PVND_CTL_NODE_HANDLER(tune_lsta);
PVND_CTL_NODE_HANDLER(get_hsta);
PVND_CTL_NODE_HANDLER(associate);
PVND_CTL_NODE_HANDLER(disassociate);
PVND_CTL_NODE_HANDLER(install_key);
PVND_CTL_NODE_HANDLER(activate_key);
PVND_CTL_NODE_HANDLER(remove_key);
PVND_CTL_NODE_HANDLER(get_key_tsc);
PVND_CTL_NODE_HANDLER(get_acl);
PVND_CTL_NODE_HANDLER(install_acl);
PVND_CTL_NODE_HANDLER(get_rules);
PVND_CTL_NODE_HANDLER(install_rules);
PVND_CTL_NODE_HANDLER(get_url);
PVND_CTL_NODE_HANDLER(install_url);

#undef PVND_CTL_NODE_HANDLER
