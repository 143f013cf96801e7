#include "utility/manage.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/netlink.h>
#include <linux/openat2.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "packet.h"
#include "crypto/secure.h"
#include "utility/proc_watch.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_keys.h"

namespace {

// Packet pool of a run: room in front for the 27-byte prefix of injected
// packets.
constexpr struct packet_pool_config pvn_manage_pool_config = {2048, 48, 16, 256, 0, 0};

constexpr struct pvnc_callbacks pvn_manage_callbacks = {
    nullptr,                  // Divert
    nullptr,                  // Input
    pvn_manage_output,        // Output
    nullptr,                  // Drop
    nullptr,                  // Delete-Device
    pvn_manage_node_deleted,  // Delete-Node
    nullptr,                  // Delete-Flow
    nullptr,                  // New-Flow
    nullptr,                  // Channel-Switch
    nullptr,                  // Associated
    nullptr,                  // Disassociated
    pvn_manage_mic_failure,   // MIC-Failure
    nullptr,                  // Quota-Reached
};

// The run that signals stop.
struct pvn_manager *volatile pvn_manage_current;

// Copy of a key taken out of argv; wiped once read.
char pvn_manage_hidden_key[PVN_TEXT_SIZE];

struct pvn_manager *manager_of(struct dot11_auth *auth) { return container_of(auth, struct pvn_manager, auth); }
struct pvn_manage_sta *station_of(struct dot11_rsna *rsna) {
  return container_of(rsna, struct pvn_manage_sta, rsna);
}

// Requests to the daemon make sense only while the node and the daemon are
// there; afterwards every callback fails at once instead of waiting for a
// reply that cannot come.
bool offline(const struct pvn_manager *mgr) { return mgr->id == 0 || mgr->daemon_gone; }

void pvn_manage_report(const struct pvn_manager *mgr, const char *what, const struct pvnd_fid *fid) {
  fprintf(stderr, "%s flow " PVND_FID_FMT " on node%zu: %s\n", what, PVND_FID_ARGS(*fid),
          static_cast<size_t>(mgr->id), strerror(errno));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// One line from a descriptor, byte by byte so that nothing past the line
// is taken from a shared standard input: its length without the line end,
// or -1 (EINVAL when it does not fit).
ssize_t read_line(int fd, char *text, size_t size) {
  size_t n = 0;
  for (;;) {
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return -1;
    if (got == 0 || c == '\n')
      break;
    if (n + 1 >= size) {
      secure_memzero(text, size);
      errno = EINVAL;
      return -1;
    }
    text[n++] = c;
  }
  if (n > 0 && text[n - 1] == '\r')
    n--;
  text[n] = '\0';
  return static_cast<ssize_t>(n);
}

// The terminal of the key prompt while its echo is off, and its settings
// from before, for a signal that ends the program meanwhile.
volatile sig_atomic_t pvn_manage_prompt_fd = -1;
struct termios pvn_manage_prompt_saved;

// Signals that end the program at the prompt, where nothing else catches
// them.
constexpr int pvn_manage_prompt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t PVN_MANAGE_PROMPT_SIGNALS = sizeof pvn_manage_prompt_signals / sizeof pvn_manage_prompt_signals[0];

// Give the terminal its settings back, then let the signal take its
// default course: raised again under the default action, it is delivered
// once the handler returns.
void pvn_manage_on_prompt_signal(int signo) {
  const int fd = pvn_manage_prompt_fd;
  if (fd >= 0) {
    tcsetattr(fd, TCSANOW, &pvn_manage_prompt_saved);
    const char newline = '\n';
    ssize_t ignored = write(STDERR_FILENO, &newline, 1);
    (void)ignored;
  }
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  raise(signo);
}

// The key line of standard input; on a terminal with echo off while it is
// typed, and the terminal as it was on every way out, a signal that ends
// the program included.
ssize_t read_key_line(int fd, char *text, size_t size) {
  const bool terminal = isatty(fd) && tcgetattr(fd, &pvn_manage_prompt_saved) == 0;
  struct sigaction old[PVN_MANAGE_PROMPT_SIGNALS];
  bool installed[PVN_MANAGE_PROMPT_SIGNALS] = {};
  if (terminal) {
    pvn_manage_prompt_fd = fd;
    // Only a signal left to its default: an ignored one stays ignored, and
    // one that the program catches is its own.
    struct sigaction action = {};
    action.sa_handler = pvn_manage_on_prompt_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < PVN_MANAGE_PROMPT_SIGNALS; i++)
      installed[i] = sigaction(pvn_manage_prompt_signals[i], nullptr, &old[i]) == 0 &&
                     !(old[i].sa_flags & SA_SIGINFO) && old[i].sa_handler == SIG_DFL &&
                     sigaction(pvn_manage_prompt_signals[i], &action, nullptr) == 0;
    struct termios quiet = pvn_manage_prompt_saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ssize_t n = read_line(fd, text, size);
  const int error = errno;
  if (terminal) {
    tcsetattr(fd, TCSAFLUSH, &pvn_manage_prompt_saved);
    fputc('\n', stderr);
    for (size_t i = 0; i < PVN_MANAGE_PROMPT_SIGNALS; i++)
      if (installed[i])
        sigaction(pvn_manage_prompt_signals[i], &old[i], nullptr);
    pvn_manage_prompt_fd = -1;
  }
  errno = error;
  return n;
}

// The first leading part of path that is a symbolic link: its length, or 0.
size_t symlink_prefix(const char *path) {
  char part[PVN_KEY_MAX + 1];
  const size_t length = strnlen(path, PVN_KEY_MAX);
  for (size_t end = 1; end <= length; end++) {
    if (end < length && path[end] != '/')
      continue;
    memcpy(part, path, end);
    part[end] = '\0';
    struct stat st;
    if (lstat(part, &st) == 0 && S_ISLNK(st.st_mode))
      return end;
  }
  return 0;
}

// A handle to what the key path names, resolved without following a
// symbolic link in any part of it, and one that reads nothing (O_PATH):
// no device is opened and no pipe's writer let in before the checks.
// -1 with errno (ELOOP: a link on the way; ENOSYS: the kernel cannot
// resolve a path so).
int open_key_path(const char *path) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// The key file, checked before anything reads it: a descriptor open for
// reading, or -1 (reported on standard error). A symbolic link anywhere in
// the path is refused, and so is a file that is not regular or that other
// users could write; one that they can read is read with a warning.
int open_key_file(const char *path) {
  const int handle = open_key_path(path);
  if (handle < 0) {
    const int error = errno;
    // A link in a directory of the path is refused; the file itself being
    // one (or a link that came and went meanwhile) fails to open.
    const size_t link = error == ELOOP ? symlink_prefix(path) : 0;
    errno = EPERM;
    if (link && link < strlen(path))
      fprintf(stderr, "Refusing key file %s: %.*s is a symbolic link\n", path, static_cast<int>(link), path);
    else if (error == ENOSYS)
      fprintf(stderr, "Refusing key file %s: this kernel cannot open a path without following symbolic links\n",
              path);
    else {
      fprintf(stderr, "Could not open %s: %s\n", path, strerror(error));
      errno = error;
    }
    return -1;
  }
  struct stat st;
  const char *refusal = nullptr;
  if (fstat(handle, &st) < 0)
    refusal = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    refusal = "not a regular file";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_uid != 0 && st.st_uid != geteuid()))
    refusal = "other users can write it";
  if (refusal) {
    fprintf(stderr, "Refusing key file %s: %s\n", path, refusal);
    close(handle);
    errno = EPERM;
    return -1;
  }
  if (st.st_mode & (S_IRGRP | S_IROTH))
    fprintf(stderr, "Warning: other users can read key file %s\n", path);
  // The very file checked, opened for reading through its handle.
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", handle);
  const int fd = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  const int error = errno;
  close(handle);
  if (fd < 0) {
    fprintf(stderr, "Could not open key file %s through %s: %s\n", path, self, strerror(error));
    errno = error;
    return -1;
  }
  return fd;
}

// Remember the flow's receive counter; the time it last moved advances
// when it differs from the last reading.
int sample_rx(struct pvn_manage_sta *sta) {
  struct pvn_manager *mgr = sta->mgr;
  struct pvnd_flow_mib flow;
  if (offline(mgr) || pvnc_get_flow(mgr->client, &sta->fid, &flow) < 0)
    return -1;
  const u32 packets = flow.ports[0].packets_in.get();
  const u32 now = static_cast<u32>(clock_now.sec);
  if (!sta->rx_known || packets != sta->rx_packets) {
    sta->rx_packets = packets;
    sta->rx_moved = now;
    sta->rx_known = 1;
  }
  return 0;
}

// A station that never authenticated is released after a while, so that
// frames from ever new transmitter addresses do not keep records forever.
void unauthenticated_expiry_cb(struct timer *timer) {
  struct pvn_manage_sta *sta = container_of(timer, struct pvn_manage_sta, timer);
  if (sta->rsna.flags.Authenticated)
    return;
  log_msg(2, MOD_LIBWLANMAC, DOT11_MAC_FMT ": Releasing STA " DOT11_MAC_FMT " that did not authenticate",
          DOT11_MAC_ARGS(sta->mgr->auth.config.dot11BSSID), DOT11_MAC_ARGS(sta->rsna.mib.sta));
  pvn_manage_sta_release(sta);
}

// ---- Authenticator callbacks ----

int send_ether(struct dot11_rsna *rsna, struct packet *packet) {
  struct pvn_manage_sta *sta = station_of(rsna);
  struct pvn_manager *mgr = sta->mgr;
  if (offline(mgr))
    return -1;
  if (pvnc_inject_input(mgr->client, mgr->id, &sta->fid, 3, PVND_ENCAP_ETHERNET, packet) < 0) {
    pvn_manage_report(mgr, "Failed to inject Ethernet frame on", &sta->fid);
    return -1;
  }
  return 0;
}

int send_dot11(struct dot11_rsna *rsna, struct packet *packet) {
  struct pvn_manage_sta *sta = station_of(rsna);
  struct pvn_manager *mgr = sta->mgr;
  if (offline(mgr))
    return -1;
  if (pvnc_inject_input(mgr->client, mgr->id, &sta->fid, 2, PVND_ENCAP_DOT11, packet) < 0) {
    pvn_manage_report(mgr, "Failed to inject 802.11 frame on", &sta->fid);
    return -1;
  }
  return 0;
}

int deauthenticated(struct dot11_rsna *rsna) {
  struct pvn_manage_sta *sta = station_of(rsna);
  sched_cancel(sta->mgr->sched, &sta->timer);
  sched_add_timer(sta->mgr->sched, &sta->timer, 0, pvn_manage_sta_release_cb);
  return 0;
}

int associate(struct dot11_rsna *rsna) {
  struct pvn_manage_sta *sta = station_of(rsna);
  struct pvn_manager *mgr = sta->mgr;
  if (offline(mgr))
    return -1;
  if (pvnc_associate(mgr->client, mgr->id, &sta->fid, &rsna->mib) < 0) {
    pvn_manage_report(mgr, "Failed to associate station on", &sta->fid);
    return -1;
  }
  // Inactivity counts from the association.
  sta->rx_known = 0;
  sample_rx(sta);
  return 0;
}

int disassociate(struct dot11_rsna *rsna) {
  struct pvn_manage_sta *sta = station_of(rsna);
  struct pvn_manager *mgr = sta->mgr;
  if (offline(mgr))
    return -1;
  if (pvnc_disassociate(mgr->client, mgr->id, &sta->fid, rsna->mib.dot11DeauthenticateReason.get()) < 0) {
    pvn_manage_report(mgr, "Failed to disassociate station on", &sta->fid);
    return -1;
  }
  return 0;
}

int install_key(struct dot11_auth *auth, struct dot11_rsna *rsna, u32 cipher, u8 index, const u8 *key,
                size_t key_length) {
  struct pvn_manager *mgr = manager_of(auth);
  const struct pvnd_fid *fid = rsna ? &station_of(rsna)->fid : &mgr->group_fid;
  if (offline(mgr))
    return -1;
  int result = pvnc_install_key(mgr->client, mgr->id, fid, cipher, index, key, key_length);
  int error = errno;
  // The request buffer held the key.
  if (mgr->client->request._buffer)
    secure_memzero(mgr->client->request._buffer, mgr->client->request.capacity);
  errno = error;
  if (result < 0) {
    pvn_manage_report(mgr, "Failed to install key on", fid);
    return -1;
  }
  return 0;
}

int activate_key(struct dot11_rsna *rsna) {
  struct pvn_manage_sta *sta = station_of(rsna);
  struct pvn_manager *mgr = sta->mgr;
  if (offline(mgr))
    return -1;
  if (pvnc_activate_key(mgr->client, mgr->id, &sta->fid) < 0) {
    pvn_manage_report(mgr, "Failed to activate key on", &sta->fid);
    return -1;
  }
  return 0;
}

int remove_key(struct dot11_auth *auth, struct dot11_rsna *rsna) {
  struct pvn_manager *mgr = manager_of(auth);
  const struct pvnd_fid *fid = rsna ? &station_of(rsna)->fid : &mgr->group_fid;
  if (offline(mgr))
    return -1;
  if (pvnc_remove_key(mgr->client, mgr->id, fid, 0) < 0) {
    pvn_manage_report(mgr, "Failed to remove key on", fid);
    return -1;
  }
  return 0;
}

int get_key_tsc(struct dot11_auth *auth, struct dot11_rsna *rsna, u8 index, u64 *counter) {
  struct pvn_manager *mgr = manager_of(auth);
  const struct pvnd_fid *fid = rsna ? &station_of(rsna)->fid : &mgr->group_fid;
  if (offline(mgr))
    return -1;
  if (pvnc_get_key_tsc(mgr->client, mgr->id, fid, index, counter) < 0) {
    pvn_manage_report(mgr, "Failed to get key TSC for", fid);
    return -1;
  }
  return 0;
}

void timer_start(struct dot11_auth *auth, struct timer *timer, u32 ms, timer_callback callback) {
  struct sched *sched = manager_of(auth)->sched;
  sched_cancel(sched, timer);
  sched_add_timer(sched, timer, ms, callback);
}

void timer_stop(struct dot11_auth *auth, struct timer *timer) { sched_cancel(manager_of(auth)->sched, timer); }

void station_release_entry(void *, void *object) { pvn_manage_sta_free(static_cast<struct pvn_manage_sta *>(object)); }

void notifications_cb(void *argument, int) {
  auto *mgr = static_cast<struct pvn_manager *>(argument);
  // A bounded batch of what has queued up.
  for (int i = 0; i < 64 && !mgr->signalled; i++)
    if (pvnc_process(mgr->client) < 0)
      break;
}

}  // namespace

const struct dot11_auth_ops pvn_manage_auth_ops = {
    send_ether,   send_dot11, nullptr,     deauthenticated,           associate,   disassociate,
    nullptr,      nullptr,    install_key, activate_key,              remove_key,  get_key_tsc,
    pvn_manage_get_inactivity, timer_start, timer_stop,
};

// ---- Key handling ----

int pvn_manage_psk(struct dot11_auth_config *config, const char *text, size_t length) {
  if (length == 64) {
    u8 psk[32];
    size_t i = 0;
    for (; i < 32; i++) {
      int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
      if (high < 0 || low < 0)
        break;
      psk[i] = static_cast<u8>(high << 4 | low);
    }
    if (i == 32) {
      memcpy(config->dot11RSNAConfigPSKValue, psk, sizeof psk);
      secure_memzero(psk, sizeof psk);
      return 0;
    }
    secure_memzero(psk, sizeof psk);
    errno = EINVAL;
    return -1;
  }
  if (length < 8 || length > 63 || strnlen(text, length) != length) {
    errno = EINVAL;
    return -1;
  }
  for (size_t i = 0; i < length; i++)
    if (text[i] < 0x20 || text[i] > 0x7e) {
      errno = EINVAL;
      return -1;
    }
  char passphrase[64];
  memcpy(passphrase, text, length);
  passphrase[length] = '\0';
  int result = dot11_psk_from_passphrase(config, passphrase);
  secure_memzero(passphrase, sizeof passphrase);
  if (result < 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

ssize_t pvn_manage_key_text(const char *setting, size_t setting_size, char *text, size_t size) {
  const size_t length = strnlen(setting, setting_size);
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  text[0] = '\0';
  if (length == 1 && setting[0] == '-')
    return read_key_line(STDIN_FILENO, text, size);
  if (length > 5 && memcmp(setting, "file:", 5) == 0) {
    char path[PVN_KEY_MAX + 1];
    memcpy(path, setting + 5, length - 5);
    path[length - 5] = '\0';
    int fd = open_key_file(path);
    if (fd < 0)
      return -1;
    ssize_t n = read_line(fd, text, size);
    int error = errno;
    close(fd);
    errno = error;
    return n;
  }
  if (length > 4 && memcmp(setting, "env:", 4) == 0) {
    char name[PVN_KEY_MAX + 1];
    memcpy(name, setting + 4, length - 4);
    name[length - 4] = '\0';
    char *value = getenv(name);
    if (!value) {
      fprintf(stderr, "Environment variable %s is not set\n", name);
      errno = EINVAL;
      return -1;
    }
    const size_t n = strlen(value);
    const bool fits = n < size;
    if (fits)
      memcpy(text, value, n + 1);
    // Child processes and /proc/PID/environ see the variable no more.
    secure_memzero(value, n);
    unsetenv(name);
    if (!fits) {
      errno = EINVAL;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }
  if (length >= size) {
    errno = EINVAL;
    return -1;
  }
  memcpy(text, setting, length);
  text[length] = '\0';
  return static_cast<ssize_t>(length);
}

void pvn_manage_hide_key(int argc, char **argv) {
  int start = 1;
  while (start < argc && strcmp(argv[start], "manage") != 0)
    start++;
  // The words the grammar takes as a key, as its lexer reads them: after
  // "ssid" and "key" the next word is a value whatever it says, so a value
  // "key" names no key and a "key" after a key names the next one.
  auto each_key = [&](auto &&visit) {
    bool value = false, key = false;
    for (int i = start + 1; i < argc; i++) {
      if (value) {
        if (key)
          visit(i);
        value = key = false;
      } else if (strcmp(argv[i], "key") == 0) {
        value = key = true;
      } else if (strcmp(argv[i], "ssid") == 0) {
        value = true;
      }
    }
  };
  int last = -1;
  each_key([&](int i) { last = i; });
  if (last < 0)
    return;
  // The grammar keeps the last key; every key word is wiped and points to
  // its copy, so that the parse is the same.
  const size_t length = strlen(argv[last]);
  const size_t kept = length < sizeof pvn_manage_hidden_key ? length : sizeof pvn_manage_hidden_key - 1;
  memcpy(pvn_manage_hidden_key, argv[last], kept);
  pvn_manage_hidden_key[kept] = '\0';
  each_key([&](int i) {
    secure_memzero(argv[i], strlen(argv[i]));
    argv[i] = pvn_manage_hidden_key;
  });
}

namespace {

// One attribute (a 32-bit value) of the AF_UNIX socket with the inode
// number, as the kernel's socket diagnostics give it: 0, or -1 with errno.
int unix_diag_value(int netlink, u32 inode, u32 show, u16 attribute, u32 *value) {
  struct {
    struct nlmsghdr header;
    struct unix_diag_req request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = inode;
  message.request.udiag_show = show;
  message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;  // no cookie
  if (send(netlink, &message, sizeof message, 0) < 0)
    return -1;
  alignas(struct nlmsghdr) char reply[4096];
  ssize_t n;
  do
    n = recv(netlink, reply, sizeof reply, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return -1;
  const auto *h = reinterpret_cast<const struct nlmsghdr *>(reply);
  if (!NLMSG_OK(h, static_cast<u32>(n))) {
    errno = EPROTO;
    return -1;
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
    errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error < 0 ? -e->error : EPROTO;
    return -1;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct unix_diag_msg))) {
    errno = EPROTO;
    return -1;
  }
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(struct unix_diag_msg)));
  const auto *a = reinterpret_cast<const struct rtattr *>(static_cast<const char *>(NLMSG_DATA(h)) +
                                                          NLMSG_ALIGN(sizeof(struct unix_diag_msg)));
  for (; RTA_OK(a, left); a = RTA_NEXT(a, left))
    if (a->rta_type == attribute && RTA_PAYLOAD(a) >= sizeof *value) {
      memcpy(value, RTA_DATA(a), sizeof *value);
      return 0;
    }
  errno = ENOENT;
  return -1;
}

}  // namespace

int pvn_manage_peer_uid(int fd, uid_t *uid) {
  struct stat st;
  if (fstat(fd, &st) < 0)
    return -1;
  if (!S_ISSOCK(st.st_mode)) {
    errno = ENOTSOCK;
    return -1;
  }
  int netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0)
    return -1;
  u32 peer = 0, owner = 0;
  int result = unix_diag_value(netlink, static_cast<u32>(st.st_ino), UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer);
  if (result == 0 && peer == 0) {
    errno = ENOTCONN;
    result = -1;
  }
  if (result == 0)
    result = unix_diag_value(netlink, peer, UDIAG_SHOW_UID, UNIX_DIAG_UID, &owner);
  const int error = errno;
  close(netlink);
  errno = error;
  if (result == 0)
    *uid = static_cast<uid_t>(owner);
  return result;
}

int pvn_manage_check_socket(int fd, const char *path) {
  uid_t owner;
  if (pvn_manage_peer_uid(fd, &owner) < 0) {
    fprintf(stderr, "Could not tell who owns control socket %s: %s\n", path, strerror(errno));
    errno = EPERM;
    return -1;
  }
  if (owner != 0 && owner != getuid() && owner != geteuid()) {
    fprintf(stderr, "Control socket %s belongs to user %u, not to root or user %u\n", path,
            static_cast<unsigned>(owner), static_cast<unsigned>(getuid()));
    errno = EPERM;
    return -1;
  }
  return 0;
}

// ---- Configuration ----

void pvn_manage_config(struct dot11_auth_config *config, const struct pvn_command *command,
                       const struct dot11_hmac_mib *hmac) {
  const auto &settings = command->u.manage;
  *config = dot11_auth_config_template;
  memset(config->pairwise_ciphers, 0, sizeof config->pairwise_ciphers);
  memset(config->akm_suites, 0, sizeof config->akm_suites);
  memcpy(config->dot11BSSID, hmac->bssid, 6);
  memcpy(config->dot11DesiredSSID, settings.ssid, PVN_SSID_MAX);
  config->ssid_length = static_cast<u8>(strnlen(settings.ssid, PVN_SSID_MAX));

  size_t akms = 0;
  if (settings.protos & PVN_MANAGE_WPA)
    config->akm_suites[akms++] = DOT11_AKM_WPA_PSK;
  if (settings.protos & PVN_MANAGE_RSN)
    config->akm_suites[akms++] = DOT11_AKM_PSK;
  if (settings.protos & PVN_MANAGE_RSN256)
    config->akm_suites[akms++] = DOT11_AKM_PSK_SHA256;
  if (settings.protos & PVN_MANAGE_FT) {
    config->akm_suites[akms++] = DOT11_AKM_FT_PSK;
    config->ft_options |= DOT11_AUTH_FT_ENABLED;
    config->dot11FTMobilityDomainID = 1;
    memcpy(config->dot11FTR0KeyHolderID, "pvn", 3);
    config->r0kh_id_length = 3;
  }
  if (settings.protos)
    config->options |= DOT11_AUTH_OPT_RSN;
  else
    config->options &= static_cast<u8>(~DOT11_AUTH_OPT_RSN);

  const bool wpa = settings.protos & PVN_MANAGE_WPA;
  size_t pairwise = 0;
  if (settings.ciphers & PVN_MANAGE_CCMP) {
    config->dot11RSNAConfigGroupCipher = DOT11_CIPHER_CCMP;
    config->pairwise_ciphers[pairwise++] = DOT11_CIPHER_CCMP;
    if (wpa)
      config->pairwise_ciphers[pairwise++] = DOT11_CIPHER_WPA_CCMP;
  }
  if (settings.ciphers & PVN_MANAGE_TKIP) {
    config->dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
    config->pairwise_ciphers[pairwise++] = DOT11_CIPHER_TKIP;
    if (wpa)
      config->pairwise_ciphers[pairwise++] = DOT11_CIPHER_WPA_TKIP;
  }
}

// ---- Stations ----

struct pvn_manage_sta *pvn_manage_sta_new(struct pvn_manager *mgr, const struct pvnd_fid *fid, const u8 *mac) {
  if (hashtable_count(mgr->stations) >= PVN_MANAGE_MAX_STATIONS) {
    errno = ENOSPC;
    return nullptr;
  }
  auto *sta = static_cast<struct pvn_manage_sta *>(calloc(1, sizeof(struct pvn_manage_sta)));
  if (!sta)
    return nullptr;
  sta->mgr = mgr;
  sta->fid = *fid;
  hashlink_init(&sta->link);
  if (dot11_rsna_init(&mgr->auth, &sta->rsna, mac) < 0) {
    free(sta);
    return nullptr;
  }
  memcpy(sta->rsna.mib.sta, mac, 6);
  hashtable_insert(mgr->stations, &sta->link);
  sched_add_timer(mgr->sched, &sta->timer, PVN_MANAGE_UNAUTH_MS, unauthenticated_expiry_cb);
  return sta;
}

void pvn_manage_sta_free(struct pvn_manage_sta *sta) {
  if (!sta)
    return;
  dot11_auth_disconnect(&sta->rsna, 1);
  dot11_rsna_fini(&sta->rsna);
  sched_cancel(sta->mgr->sched, &sta->timer);
  hashtable_remove(sta->mgr->stations, &sta->link);
  secure_memzero(sta, sizeof *sta);
  free(sta);
}

void pvn_manage_sta_release(struct pvn_manage_sta *sta) { pvn_manage_sta_free(sta); }

void pvn_manage_sta_release_cb(struct timer *timer) {
  struct pvn_manage_sta *sta = container_of(timer, struct pvn_manage_sta, timer);
  // A station whose stale authentication was replaced by a new one in the
  // same pass is authenticated again: releasing it now would deauthenticate
  // it behind its back.
  if (sta->rsna.flags.Authenticated)
    return;
  log_msg(2, MOD_LIBWLANMAC, DOT11_MAC_FMT ": Releasing STA " DOT11_MAC_FMT " after deauthentication",
          DOT11_MAC_ARGS(sta->mgr->auth.config.dot11BSSID), DOT11_MAC_ARGS(sta->rsna.mib.sta));
  pvn_manage_sta_release(sta);
}

int pvn_manage_get_inactivity(struct dot11_rsna *rsna, u32 *seconds) {
  struct pvn_manage_sta *sta = station_of(rsna);
  if (offline(sta->mgr))
    return -1;
  if (sample_rx(sta) < 0) {
    pvn_manage_report(sta->mgr, "Failed to get flow", &sta->fid);
    return -1;
  }
  const u32 now = static_cast<u32>(clock_now.sec);
  *seconds = now - sta->rx_moved;
  return 0;
}

// ---- Notifications ----

void pvn_manage_output(void *user, u32 node, const struct pvnd_fid *fid, u8, u8 encap, struct packet *packet) {
  auto *mgr = static_cast<struct pvn_manager *>(user);
  // Another node's frames are none of this run's business.
  if (node != mgr->id || mgr->id == 0)
    return;
  u32 at;
  if (encap == PVND_ENCAP_DOT11) {
    if (packet->length <= 23)
      return;
    at = 10;  // transmitter address
  } else if (encap == PVND_ENCAP_ETHERNET) {
    if (packet->length <= 13)
      return;
    at = 6;  // source address
  } else {
    return;
  }
  u8 mac[6];
  if (packet_read(packet, at, 6, mac) != 6 || (mac[0] & 1))
    return;
  struct hashlink *link = hashtable_lookup(mgr->stations, mac);
  struct pvn_manage_sta *sta = link ? container_of(link, struct pvn_manage_sta, link) : nullptr;
  if (!sta) {
    // Only a management frame may make a record; Ethernet frames of
    // unknown stations have no handshake to belong to.
    if (encap != PVND_ENCAP_DOT11)
      return;
    sta = pvn_manage_sta_new(mgr, fid, mac);
    if (!sta) {
      log_msg(1, MOD_LIBWLANMAC, DOT11_MAC_FMT ": No station record for " DOT11_MAC_FMT ": %s",
              DOT11_MAC_ARGS(mgr->auth.config.dot11BSSID), DOT11_MAC_ARGS(mac), strerror(errno));
      return;
    }
  }
  if (encap == PVND_ENCAP_DOT11)
    dot11_auth_recv_mlme(&sta->rsna, packet);
  else
    dot11_auth_recv_tods(&sta->rsna, packet);
}

void pvn_manage_node_deleted(void *user, const struct pvnd_node_mib *node) {
  auto *mgr = static_cast<struct pvn_manager *>(user);
  if (mgr->id == 0 || node->index.get() != mgr->id)
    return;
  mgr->id = 0;
  sched_stop(mgr->sched);
}

void pvn_manage_mic_failure(void *user, u32 node, const struct pvnd_fid *) {
  auto *mgr = static_cast<struct pvn_manager *>(user);
  if (mgr->id == 0 || node != mgr->id)
    return;
  dot11_auth_mic_failure(&mgr->auth);
}

void pvn_manage_on_signal(int) {
  struct pvn_manager *mgr = pvn_manage_current;
  if (!mgr)
    return;
  mgr->signalled = 1;
  sched_stop(mgr->sched);
}

void pvn_manage_on_exit(void *argument, int) {
  auto *mgr = static_cast<struct pvn_manager *>(argument);
  mgr->daemon_gone = 1;
  sched_stop(mgr->sched);
}

void pvn_manage_poll_daemon(struct timer *timer) {
  struct pvn_manager *mgr = container_of(timer, struct pvn_manager, poll_timer);
  if (kill(static_cast<pid_t>(mgr->pid), 0) < 0 && errno == ESRCH) {
    mgr->daemon_gone = 1;
    sched_stop(mgr->sched);
    return;
  }
  sched_add_timer(mgr->sched, timer, 1000, pvn_manage_poll_daemon);
}

// ---- The run ----

int pvn_manage_init(struct pvn_manager *mgr, struct pvnc_client *client, struct sched *sched,
                    struct mempool *pool, u32 id, const struct dot11_auth_config *config) {
  mgr->client = client;
  mgr->sched = sched;
  mgr->pool = pool;
  mgr->id = id;
  mgr->watch = -1;
  struct hashtable_params params = hashtable_fixed_params;
  params.release = station_release_entry;
  const int key_offset = static_cast<int>(offsetof(struct pvn_manage_sta, rsna)) -
                         static_cast<int>(offsetof(struct pvn_manage_sta, link));
  mgr->stations = hashtable_new(6, 0, key_offset, offsetof(struct pvn_manage_sta, link), false, false, &params);
  if (!mgr->stations)
    return -1;

  // The group flow: the last one listed whose client is a group address
  // and whose BSSID is this node's, so that another BSS's group key stays.
  const struct pvnd_flow_mib *flows = nullptr;
  int count = pvnc_dump_flows(client, &flows);
  for (int i = count - 1; i >= 0; i--) {
    const struct pvnd_flow_mib &flow = flows[i];
    if ((flow.pvnClientMAC[0] & 1) && memcmp(flow.bssid, config->dot11BSSID, 6) == 0) {
      mgr->group_fid = flow.fid;
      break;
    }
  }

  if (dot11_auth_init(&mgr->auth, config, &pvn_manage_auth_ops, nullptr, pool) < 0) {
    const int error = errno ? errno : EINVAL;
    // The refused configuration holds the PSK; the object outlives the run.
    secure_memzero(&mgr->auth, sizeof mgr->auth);
    errno = error;
    return -1;
  }
  return 0;
}

void pvn_manage_fini(struct pvn_manager *mgr) {
  hashtable_delete(mgr->stations);
  mgr->stations = nullptr;
  dot11_auth_fini(&mgr->auth);
}

namespace {

// Steps that need the daemon: the HMAC record, the configuration with its
// key, the authenticator, the RSN bit of the node and the subscriptions.
int manage_setup(struct pvn_manager *mgr, const struct pvn_command *command, char *key, size_t key_length) {
  const u32 id = command->u.manage.node;
  struct dot11_hmac_mib hmac;
  if (pvnc_get_hmac(mgr->client, id, &hmac) < 0)
    return -1;
  struct dot11_auth_config config;
  pvn_manage_config(&config, command, &hmac);
  const int psk = command->u.manage.protos ? pvn_manage_psk(&config, key, key_length) : 0;
  // The key text is needed for the PSK only.
  secure_memzero(key, key_length);
  if (psk < 0) {
    secure_memzero(&config, sizeof config);
    fputs("The key must be 8 to 63 printable characters or 64 hexadecimal digits, and a passphrase needs an SSID\n",
          stderr);
    errno = EINVAL;
    return -1;
  }
  int result = pvn_manage_init(mgr, mgr->client, mgr->sched, mgr->pool, id, &config);
  secure_memzero(&config, sizeof config);
  if (result < 0)
    return -1;

  // The node authorizes stations at association only without RSN/WPA.
  const bool rsn = mgr->auth.config.options & DOT11_AUTH_OPT_RSN;
  if (((hmac.flags & DOT11_HMAC_RSN) != 0) != rsn) {
    hmac.flags = static_cast<u8>(rsn ? hmac.flags | DOT11_HMAC_RSN : hmac.flags & ~DOT11_HMAC_RSN);
    if (pvnc_tune_hmac(mgr->client, id, &hmac) < 0)
      return -1;
  }
  if (pvnc_join_output(mgr->client, id, 2) < 0 || pvnc_join_output(mgr->client, id, 3) < 0 ||
      pvnc_join_delete(mgr->client, id) < 0 || pvnc_join_private(mgr->client, id) < 0)
    return -1;
  return 0;
}

}  // namespace

int pvn_manage_run(const char *path, const struct pvn_command *command, u32 pid) {
  static struct pvn_manager manager;
  struct pvn_manager *mgr = &manager;
  memset(mgr, 0, sizeof *mgr);
  mgr->id = command->u.manage.node;
  mgr->pid = pid;
  mgr->watch = -1;

  char key[PVN_MANAGE_KEY_TEXT];
  ssize_t key_length = 0;
  key[0] = '\0';
  int result = -1;
  // The key first, however long standard input takes; then the connection,
  // and the key goes only to a daemon of root or of this user: the owner of
  // the socket connected to, which no later change of the path can swap.
  if (command->u.manage.protos != 0)
    key_length = pvn_manage_key_text(command->u.manage.key, sizeof command->u.manage.key, key, sizeof key);
  // The setting and argv's copy of it are read; the caller's command keeps
  // no key for the run.
  secure_memzero(pvn_manage_hidden_key, sizeof pvn_manage_hidden_key);
  secure_memzero(const_cast<char *>(command->u.manage.key), sizeof command->u.manage.key);
  if (key_length >= 0) {
    mgr->sched = sched_new();
    mgr->pool = mgr->sched ? packet_pool_new(&pvn_manage_pool_config) : nullptr;
    mgr->client = mgr->pool ? pvnc_new(path, &pvn_manage_callbacks, mgr->pool, mgr) : nullptr;
    if (mgr->client && pvn_manage_check_socket(mgr->client->ipc->fd, path) == 0 &&
        manage_setup(mgr, command, key, static_cast<size_t>(key_length)) == 0)
      result = 0;
  }
  secure_memzero(key, sizeof key);
  if (result < 0) {
    int error = errno;
    fprintf(stderr, "Failed to manage service: %s\n", strerror(error));
    hashtable_delete(mgr->stations);
    pvnc_free(mgr->client);
    sched_delete(mgr->sched);
    mempool_delete(mgr->pool);
    errno = error;
    return -1;
  }

  // The scheduler refuses a descriptor number it cannot wait for (say, with
  // many descriptors inherited): without its notifications the service
  // cannot run.
  int run_error = 0;
  if (sched_add_reader(mgr->sched, pvnc_fd(mgr->client), notifications_cb, mgr) < 0) {
    run_error = errno;
    fprintf(stderr, "Failed to manage service: %s\n", strerror(run_error));
  }
  mgr->watch = proc_watch_exit(static_cast<pid_t>(pid));
  if (mgr->watch >= 0 && sched_add_reader(mgr->sched, mgr->watch, pvn_manage_on_exit, mgr) < 0) {
    close(mgr->watch);
    mgr->watch = -1;
  }
  if (mgr->watch < 0)
    sched_add_timer(mgr->sched, &mgr->poll_timer, 0, pvn_manage_poll_daemon);
  // The daemon may have gone before the watch was open.
  if (kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH)
    mgr->daemon_gone = 1;

  pvn_manage_current = mgr;
  struct sigaction action = {}, old_int, old_term;
  action.sa_handler = pvn_manage_on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);
  DOT11_AUTH_LOG(&mgr->auth, 1, "Authenticator running for node%zu", static_cast<size_t>(mgr->id));
  while (!run_error && !mgr->signalled && !mgr->daemon_gone && mgr->id != 0) {
    int rc = sched_run(mgr->sched);
    if (rc < 0 && errno != EINTR) {
      run_error = errno;
      break;
    }
    if (rc == 0 && !mgr->sched->stop)
      break;
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  pvn_manage_current = nullptr;

  if (!offline(mgr)) {
    pvnc_leave_output(mgr->client, mgr->id, 2);
    pvnc_leave_output(mgr->client, mgr->id, 3);
    pvnc_leave_delete(mgr->client, mgr->id);
    pvnc_leave_private(mgr->client, mgr->id);
  }
  // Stations leave with a Deauthentication while the node is there.
  pvn_manage_fini(mgr);
  sched_cancel(mgr->sched, &mgr->poll_timer);
  if (mgr->watch >= 0)
    close(mgr->watch);
  pvnc_free(mgr->client);
  sched_delete(mgr->sched);
  mempool_delete(mgr->pool);
  if (mgr->daemon_gone) {
    errno = ESRCH;
    return -1;
  }
  if (run_error) {
    errno = run_error;
    return -1;
  }
  return 0;
}
