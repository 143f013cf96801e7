// A file system that stops answering: a FUSE server in a thread of the test
// that answers the mount, lookups and the creation of a socket file, and
// after hang() reads every further request and never replies, as a hung
// network mount or a hostile user's FUSE daemon does. A process that looks
// up a path in it then waits in the kernel until the file system goes.
// Mounted in a mount namespace of the test process's own, so that nothing
// outside the test sees it; the process under test is forked into that
// namespace before the mount, so that it holds no descriptor of it.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ipctest {

class HungFs {
 public:
  // Put the test process into a mount namespace of its own; processes it
  // forks from now on share it. False with the reason when not allowed.
  static bool own_namespace(std::string *why) {
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
      *why = std::string("no mount namespace of its own: ") + strerror(errno);
      return false;
    }
    return true;
  }
  // Mount at dir (which must exist), in the namespace of own_namespace.
  // Processes forked before see it and hold no descriptor of it, so that
  // the file system ends with this object. False with the reason when this
  // machine does not allow it.
  bool mount_at(const std::string &dir, std::string *why) {
    fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      *why = std::string("/dev/fuse: ") + strerror(errno);
      return false;
    }
    std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("pvtest", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) < 0) {
      *why = std::string("mount fuse: ") + strerror(errno);
      close(fd_);
      fd_ = -1;
      return false;
    }
    dir_ = dir;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  // From now on no request is answered.
  void hang() { hanging_ = true; }
  // Requests that came while hanging.
  int unanswered() const { return unanswered_; }

  ~HungFs() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    // Closing the device ends the connection: every waiting request fails.
    if (fd_ >= 0)
      close(fd_);
    if (!dir_.empty())
      umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  static constexpr uint64_t kSocketNode = 2;

  void reply(const fuse_in_header &in, int error, const void *body, size_t length) {
    std::vector<char> out(sizeof(fuse_out_header) + length);
    fuse_out_header h = {static_cast<uint32_t>(out.size()), error, in.unique};
    memcpy(out.data(), &h, sizeof h);
    if (length)
      memcpy(out.data() + sizeof h, body, length);
    (void)!write(fd_, out.data(), out.size());
  }

  static fuse_attr attr_of(uint64_t node) {
    fuse_attr a = {};
    a.ino = node;
    a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0777) : (S_IFSOCK | 0777);
    a.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    return a;
  }

  // An entry that the kernel must look up again at once: every later
  // resolution of the name asks this file system.
  void reply_entry(const fuse_in_header &in, uint64_t node) {
    fuse_entry_out e = {};
    e.nodeid = node;
    e.attr = attr_of(node);
    reply(in, 0, &e, sizeof e);
  }

  void serve() {
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
        continue;
      fuse_in_header in;
      memcpy(&in, buffer.data(), sizeof in);
      const char *body = buffer.data() + sizeof in;
      if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT)
        continue;
      if (hanging_) {
        unanswered_++;
        continue;
      }
      switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out o = {};
        o.major = FUSE_KERNEL_VERSION;
        o.minor = FUSE_KERNEL_MINOR_VERSION;
        o.max_write = 4096;
        o.max_pages = 1;
        reply(in, 0, &o, sizeof o);
        break;
      }
      case FUSE_LOOKUP:
        if (created_ && in.nodeid == FUSE_ROOT_ID && strcmp(body, "sock") == 0)
          reply_entry(in, kSocketNode);
        else
          reply(in, -ENOENT, nullptr, 0);
        break;
      case FUSE_MKNOD:
        created_ = true;
        reply_entry(in, kSocketNode);
        break;
      case FUSE_GETATTR: {
        fuse_attr_out o = {};
        o.attr = attr_of(in.nodeid);
        reply(in, 0, &o, sizeof o);
        break;
      }
      default:
        reply(in, -ENOSYS, nullptr, 0);
        break;
      }
    }
  }

  int fd_ = -1;
  std::string dir_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, hanging_{false};
  std::atomic<int> unanswered_{0};
  bool created_ = false;
};

}  // namespace ipctest
