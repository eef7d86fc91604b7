// Debian's dante SOCKS5 server (danted) as a child process on 127.0.0.1,
// with a configuration of its own, for tests of the relayed path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "temp_dir.hpp"

namespace dovetel::test {

class DanteProxy {
 public:
  struct Options {
    bool username_method = false;  // RFC 1929 against the system's accounts
    // Off: the relay forwards datagrams from any sender, not only from the
    // address the client sends to.
    bool connect_destination = true;
  };

  // Why dante cannot run here, or empty when it can (it needs its binary and
  // root, to switch users).
  static std::string unavailable();

  explicit DanteProxy(Options options);
  ~DanteProxy();  // stops dante and removes its files
  DanteProxy(const DanteProxy&) = delete;
  DanteProxy& operator=(const DanteProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void kill();  // SIGKILL to dante and its helpers, and waits for the exit
  std::string log() const;

 private:
  TempDir dir_{"dovetel-dante"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A throwaway system account for the user name method, removed afterwards.
class SystemUser {
 public:
  SystemUser();
  ~SystemUser();
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
};

}  // namespace dovetel::test
