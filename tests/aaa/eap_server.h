// FreeRADIUS as an EAP server for the tests: the harness's server with the
// eap and mschap modules, an inner tunnel for PEAP and certificates made by
// openssl in the server's directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "../common/shell.h"
#include "radius_harness.h"

namespace radius_test {

// FreeRADIUS as an EAP server: the harness's server with the eap, mschap
// modules and an inner tunnel for PEAP, and accounting into its detail
// file.
struct eap_server : freeradius {
  // Users file entries after alice and bob (check items, reply items).
  std::string extra_users;

  // Makes a self-signed CA, then a server and a client certificate that it signs, each from its
  // own key and request. The commands are joined by &&, so the first failure skips the rest and
  // the result is false. The configuration below reads ca.pem, server.pem and server.key; the
  // client pair is left in the directory for a TLS client to present.
  bool make_certificates() {
    const std::string d = dir.path;
    const std::string ossl = "openssl ";
    std::string cmds =
        ossl + "req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pvn-test-ca -keyout " + d + "/ca.key -out " + d +
        "/ca.pem && " + ossl + "req -newkey rsa:2048 -nodes -subj /CN=radius.test -keyout " + d +
        "/server.key -out " + d + "/server.csr && " + ossl + "x509 -req -days 2 -in " + d + "/server.csr -CA " + d +
        "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " + d + "/server.pem && " + ossl +
        "req -newkey rsa:2048 -nodes -subj /CN=tls-client -keyout " + d + "/client.key -out " + d +
        "/client.csr && " + ossl + "x509 -req -days 2 -in " + d + "/client.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/client.pem";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    return sh("(" + cmds + ") 2>/dev/null") == 0;
  }

  // The certificates are made once, before the retries, so repeated attempts use the same CA and
  // keys. A failure here returns before any server is started.
  bool start_eap() {
    if (!make_certificates())
      return false;
    return start_retrying([this] { return start_eap_once(); });
  }

  // One attempt: writes the users, dictionary and configuration files anew, starts the server and
  // waits until it is ready. The ports are read from auth_port and acct_port on each call, so a
  // changed port takes effect at the next attempt.
  bool start_eap_once() {
    const std::string d = dir.path;
    // The raw string ends with a newline after bob's entry, so extra_users begins on a line of its
    // own. Its entries come after alice and bob in the file.
    write_file(d + "/users", R"("alice" Cleartext-Password := "md5-secret"
"bob" Cleartext-Password := "peap-secret"
)" + extra_users);
    // The files module below names this file as its acctusersfile, so it is created even though it
    // has no entries.
    write_file(d + "/acct_users", "");
    write_file(d + "/dictionary", read_file(std::string(PV_SOURCE_DIR) + "/tests/aaa/dictionary.tervaly"));
    // A template: the @D@, @S@, @A@ and @C@ marks are filled in after it. The default server
    // answers EAP, starting with MD5 unless the client asks for another type. PEAP passes its
    // inner conversation to the inner-tunnel server, where MS-CHAPv2 is the default. Both servers
    // run files before eap, because eap's "ok = return" ends authorize early and the passwords
    // must be known by then. The TLS version is held at 1.2 and session caching is off, so each
    // TLS login runs a full handshake.
    std::string conf = R"(prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
raddbdir = @D@
confdir = @D@
certdir = @D@
logdir = @D@
run_dir = @D@
radacctdir = @D@
db_dir = @D@
libdir = /usr/lib/freeradius
pidfile = @D@/radiusd.pid
name = radiusd
max_request_time = 30
cleanup_delay = 2
max_requests = 1024
hostname_lookups = no
log {
  destination = files
  file = @D@/radius.log
  auth = yes
}
security {
  allow_core_dumps = no
  max_attributes = 200
  reject_delay = 0
  status_server = yes
}
thread pool {
  start_servers = 1
  max_servers = 2
  min_spare_servers = 1
  max_spare_servers = 2
  max_requests_per_server = 0
}
client localhost {
  ipaddr = 127.0.0.1
  secret = @S@
  require_message_authenticator = yes
}
modules {
  files {
    filename = @D@/users
    acctusersfile = @D@/acct_users
  }
  always ok {
    rcode = ok
  }
  detail {
    filename = @D@/detail
    escape_filenames = no
    permissions = 0600
    header = "%t"
  }
  mschap {
  }
  eap {
    default_eap_type = md5
    timer_expire = 60
    ignore_unknown_eap_types = no
    max_sessions = 64
    md5 {
    }
    mschapv2 {
    }
    tls-config tls-common {
      private_key_file = @D@/server.key
      certificate_file = @D@/server.pem
      ca_file = @D@/ca.pem
      fragment_size = 1024
      cipher_list = "DEFAULT"
      tls_min_version = "1.2"
      tls_max_version = "1.2"
      cache {
        enable = no
      }
    }
    tls {
      tls = tls-common
    }
    peap {
      tls = tls-common
      default_eap_type = mschapv2
      virtual_server = inner-tunnel
    }
  }
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = @A@
  }
  listen {
    type = acct
    ipaddr = 127.0.0.1
    port = @C@
  }
  authorize {
    files
    eap {
      ok = return
    }
    Autz-Type Status-Server {
      ok
      update reply {
        &Message-Authenticator := 0x00
      }
    }
  }
  authenticate {
    Auth-Type eap {
      eap
    }
  }
  preacct {
  }
  accounting {
    detail
    ok
  }
  post-auth {
    update reply {
      &Message-Authenticator := 0x00
    }
    # The State that a reauthentication at the Session-Timeout echoes,
    # on the Accept only: a challenge carries the EAP module's own.
    if (&reply:Termination-Action == RADIUS-Request) {
      update reply {
        &State := "reauthenticate"
      }
    }
    Post-Auth-Type REJECT {
      eap
      update reply {
        &Message-Authenticator := 0x00
      }
    }
  }
}
server inner-tunnel {
  authorize {
    files
    mschap
    eap {
      ok = return
    }
  }
  authenticate {
    Auth-Type MS-CHAP {
      mschap
    }
    Auth-Type eap {
      eap
    }
  }
  post-auth {
  }
}
)";
    // Replaces every occurrence, searching from the start each time. A value must not contain its
    // own key, or the loop would never end. With auth_port 18120, "port = @A@" becomes "port =
    // 18120".
    auto replace = [&](const std::string &key, const std::string &value) {
      for (size_t at; (at = conf.find(key)) != std::string::npos;)
        conf.replace(at, key.size(), value);
    };
    replace("@D@", d);
    replace("@S@", kSecret);
    replace("@A@", std::to_string(auth_port));
    replace("@C@", std::to_string(acct_port));
    write_file(d + "/radiusd.conf", conf);
    // Truncated on each attempt, so the file holds the output of the latest one only.
    int out = open((d + "/radiusd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // With -X the server stays in the foreground, so pid remains the process that stop() must end.
    // The name given by -n selects radiusd.conf in the directory given by -d. Standard output and
    // standard error share one descriptor.
    pid = spawn_with(kFreeradius, {"-X", "-d", d, "-n", "radiusd"}, environment(""), -1, out, out);
    // The child has its own copy, so the parent's is closed whether or not the spawn worked.
    close(out);
    // The wait is skipped when no process was started. If it fails, pid stays set, so stop() can
    // still end the process.
    return pid > 0 && wait_ready();
  }

  // Resetting pid makes a second call do nothing, and keeps a later one from signalling an
  // unrelated process that was given the same number.
  void stop() {
    if (pid > 0)
      end_process(pid, 3000);
    pid = -1;
  }
};

}  // namespace radius_test
