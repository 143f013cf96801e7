// pvn manage: the 802.11 authenticator for one service or route node of a
// running daemon. The node's management frames (port 2) and EAPOL frames
// (port 3) arrive as Output notifications and go to the authenticator; what
// the authenticator does comes back as injected frames and control
// requests. Runs on its own scheduler until a signal, the deletion of the
// node or the daemon's exit.
//
// The key never has to be a command-line word: "key -" reads it from
// standard input (without echo on a terminal), "key file:PATH" from the
// first line of a file (not through a symbolic link, nor one that other
// users can write) and "key env:NAME" from an environment variable. Exactly 64 hexadecimal
// digits are the PSK itself; anything else must be a passphrase of 8 to 63
// printable ASCII characters.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "basetypes.h"
#include "hashtable.h"
#include "mempool.h"
#include "scheduler.h"
#include "daemon/catalogue/ctlmsg.h"
#include "utility/command.h"
#include "utility/portvanec.h"
#include "wlan/auth.h"
#include "wlan/auth_rsna.h"

// Station records that one run keeps at most: the association IDs of a
// BSS. Frames of further new transmitters are dropped.
constexpr u32 PVN_MANAGE_MAX_STATIONS = 2007;
// A station that has not authenticated this long after its first frame is
// released again.
constexpr u32 PVN_MANAGE_UNAUTH_MS = 30000;

// Longest key text read from a file, standard input or the environment.
constexpr size_t PVN_MANAGE_KEY_TEXT = 128;

struct pvn_manager {
  struct hashtable *stations;     // struct pvn_manage_sta by station MAC
  struct pvnc_client *client;     // control client with the manage callbacks
  struct dot11_auth auth;         // the authenticator
  struct pvnd_fid group_fid;      // the node's group flow; zero: none
  u32 id;                         // managed node; 0 once the node is deleted
  struct sched *sched;            // the manage scheduler
  struct mempool *pool;           // packets of notifications and frames built
  int watch;                      // exit watch of the daemon, or -1
  u32 pid;                        // daemon process ID
  struct timer poll_timer;        // liveness poll without an exit watch
  u8 daemon_gone;                 // the daemon exited
  u8 signalled;                   // SIGINT or SIGTERM arrived
};

struct pvn_manage_sta {
  struct pvn_manager *mgr;
  struct hashlink link;           // in the station table
  struct timer timer;             // deferred release; also the unauthenticated expiry
  struct dot11_rsna rsna;         // the authenticator's record; its first 6 bytes are the key
  struct pvnd_fid fid;            // the station's flow
  u32 rx_packets;                 // receive counter of the flow when last read
  u32 rx_moved;                   // seconds of the cached clock when it last moved
  u8 rx_known;                    // rx_packets has been read
};

// Run a manage command (type 48) against the daemon at path whose process ID
// is pid: 0 after a signal or the node's deletion, -1 with errno when the
// set-up fails or the daemon exits (ESRCH).
int pvn_manage_run(const char *path, const struct pvn_command *command, u32 pid);

// The PSK of a key text: 64 hexadecimal digits as they are, else PBKDF2 of a
// passphrase of 8 to 63 printable ASCII characters over the configuration's
// SSID. 0, or -1 with EINVAL (the PSK left unchanged).
int pvn_manage_psk(struct dot11_auth_config *config, const char *text, size_t length);

// Resolve the key setting of the record into text (room size bytes, NUL
// terminated): "-" standard input, "file:PATH", "env:NAME" (the variable is
// wiped and removed), else the setting itself. The length, or -1 with errno
// (EINVAL for a key that is too long or a missing variable).
ssize_t pvn_manage_key_text(const char *setting, size_t setting_size, char *text, size_t size);

// The authenticator configuration of a manage command for a node whose
// HMAC record is given: BSSID, SSID, AKMs and ciphers, the RSN/WPA bit; the
// PSK is left zero.
void pvn_manage_config(struct dot11_auth_config *config, const struct pvn_command *command,
                       const struct dot11_hmac_mib *hmac);

// Take a manage command's key out of argv before anything reads it: every
// word the grammar can take as the key is zeroed and its pointer replaced
// by private storage holding the key the grammar keeps (the last), so that
// /proc/PID/cmdline no longer shows any of them.
void pvn_manage_hide_key(int argc, char **argv);

// The user owning the socket at the far end of the connected AF_UNIX socket
// fd, from the kernel's socket diagnostics: 0, or -1 with errno.
int pvn_manage_peer_uid(int fd, uid_t *uid);
// The socket that fd is connected to (the control socket at path) belongs
// to root or to the user running pvn: 0, else -1 with EPERM (reported).
int pvn_manage_check_socket(int fd, const char *path);

// Callbacks.
void pvn_manage_output(void *user, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap,
                       struct packet *packet);
void pvn_manage_node_deleted(void *user, const struct pvnd_node_mib *node);
void pvn_manage_mic_failure(void *user, u32 node, const struct pvnd_fid *fid);
struct pvn_manage_sta *pvn_manage_sta_new(struct pvn_manager *mgr, const struct pvnd_fid *fid, const u8 *mac);
void pvn_manage_sta_release(struct pvn_manage_sta *sta);
void pvn_manage_sta_free(struct pvn_manage_sta *sta);
void pvn_manage_sta_release_cb(struct timer *timer);
void pvn_manage_on_signal(int signo);
void pvn_manage_on_exit(void *argument, int fd);
void pvn_manage_poll_daemon(struct timer *timer);

// The authenticator's callbacks of manage.
extern const struct dot11_auth_ops pvn_manage_auth_ops;
// Seconds since the station's flow last received a frame (Get-Flow on its
// flow); 0 on the first reading.
int pvn_manage_get_inactivity(struct dot11_rsna *rsna, u32 *seconds);

// Set up a manager for node id over client (everything of pvn_manage_run
// before the subscriptions, for the given configuration): 0 or -1. Its
// counterpart pvn_manage_fini releases the stations and the authenticator.
int pvn_manage_init(struct pvn_manager *mgr, struct pvnc_client *client, struct sched *sched,
                    struct mempool *pool, u32 id, const struct dot11_auth_config *config);
void pvn_manage_fini(struct pvn_manager *mgr);
