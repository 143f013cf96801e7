// The simulated nl80211 peer behind a UNIX stream socket, as the driver
// layer reaches it with the test-only setting PV_NL80211_PEER: every
// connection gets a fresh peer session, whose two descriptors (request and
// event socket) are passed back over the connection. A process under test
// (portvaned, pvn) thus talks to a peer that the test inspects. FakeSysfs
// builds the directory that PV_SYSFS_ROOT names in place of /sys: a
// radio's phy80211 "macaddress" and its wiphy's driver link.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/netlink/nl80211_peer.h"

class PeerServer {
 public:
  // Called with each new session's peer before it answers anything.
  std::function<void(nlpeer::Peer &)> setup;

  explicit PeerServer(std::string path) : path_(std::move(path)) {
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 || listen(fd_, 8) < 0)
      return;
    running_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~PeerServer() {
    if (running_) {
      running_ = false;
      thread_.join();
    }
    if (fd_ >= 0)
      close(fd_);
    unlink(path_.c_str());
  }
  PeerServer(const PeerServer &) = delete;
  PeerServer &operator=(const PeerServer &) = delete;

  bool ok() const { return running_; }
  const std::string &path() const { return path_; }
  size_t sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
  }
  // The i-th session's peer (in connection order).
  nlpeer::Peer &peer(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *peers_.at(i);
  }
  // Wait (bounded) until n sessions were opened.
  bool wait_sessions(size_t n, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (sessions() >= n)
        return true;
      usleep(5000);
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<nlpeer::Peer>> peers_;

  void serve() {
    while (running_) {
      struct pollfd pfd = {fd_, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0)
        continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0)
        continue;
      auto peer = std::make_unique<nlpeer::Peer>();
      if (setup)
        setup(*peer);
      struct genl *handle = peer->open();
      {
        // Listed before the client gets its descriptors, so that a test
        // reaching for the session right after opening finds it.
        std::lock_guard<std::mutex> lock(mutex_);
        peers_.push_back(std::move(peer));
      }
      if (handle) {
        int fds[2] = {dup(handle->fd), dup(handle->event_fd)};
        u8 byte = 0;
        struct iovec iov = {&byte, 1};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof fds);
        memcpy(CMSG_DATA(cm), fds, sizeof fds);
        sendmsg(conn, &msg, MSG_NOSIGNAL);
        close(fds[0]);
        close(fds[1]);
      }
      close(conn);
    }
  }
};

// A stand-in for /sys under a temporary directory, removed at the end.
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::string &tag) {
    root_ = "/tmp/pvsysfs-" + tag + "-" + std::to_string(getpid());
    system(("rm -rf " + root_).c_str());
    mkdir(root_.c_str(), 0755);
  }
  ~FakeSysfs() { system(("rm -rf " + root_).c_str()); }
  const std::string &root() const { return root_; }

  // The interface belongs to a radio with this permanent address.
  void radio(const std::string &ifname, const std::string &mac) {
    std::string dir = root_ + "/class/net/" + ifname + "/phy80211";
    system(("mkdir -p " + dir).c_str());
    FILE *f = fopen((dir + "/macaddress").c_str(), "w");
    if (f) {
      fprintf(f, "%s\n", mac.c_str());
      fclose(f);
    }
  }
  // The wiphy's driver module, as the bus links it ("pci:ath9k").
  void driver(const std::string &wiphy, const std::string &link) {
    std::string dir = root_ + "/class/ieee80211/" + wiphy + "/device/driver/module/drivers";
    system(("mkdir -p " + dir + " && ln -sf /dev/null " + dir + "/" + link).c_str());
  }

 private:
  std::string root_;
};
