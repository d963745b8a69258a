// Logging on as another user of this machine.
//
// On UNIX there is no logon session to open: Logon() succeeds only when the
// user exists (getpwnam) and this process could act as that user, that is
// when it runs as root (effective user id 0) or already as that user. The
// password is kept for the interface and not checked (there is nothing to
// check it against without the system's authentication service); a logon
// that cannot be granted always fails, so no caller is told it acts as a user
// it cannot become. Nothing here changes the identity of the process.
#pragma once

#include <string>
#include <sys/types.h>

class CLoggedOnUser {
 public:
  CLoggedOnUser() = default;
  ~CLoggedOnUser() = default;
  CLoggedOnUser(const CLoggedOnUser&) = delete;
  CLoggedOnUser& operator=(const CLoggedOnUser&) = delete;

  // Records the user and password; the flag is kept for the interface.
  void Init(const std::string& user, const std::string& password, bool flag);
  // 0 on success; -1 otherwise with errno set (ENOENT: no such user or no
  // user given, EPERM: this process cannot act as the user).
  int Logon();
  // After a successful Logon, an opaque token naming the user (never null);
  // null otherwise. The token owns nothing and needs no release.
  void* GetToken() const;

 private:
  std::string m_user;
  std::string m_password;
  bool m_flag = false;
  bool m_loggedOn = false;
  uid_t m_uid = 0;
};
