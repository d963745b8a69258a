// CLoggedOnUser: logging on as another user of this machine, granted only
// when the user exists and this process may act as that user (root, or that
// user already); the password is not checked.
#include "platform/CLoggedOnUser.h"

#include <cerrno>
#include <cstdint>
#include <pwd.h>
#include <unistd.h>
#include <vector>

void CLoggedOnUser::Init(const std::string& user, const std::string& password, bool flag) {
  m_user = user;
  m_password = password;
  m_flag = flag;
  m_loggedOn = false;
  m_uid = 0;
}

int CLoggedOnUser::Logon() {
  m_loggedOn = false;
  if (m_user.empty()) {
    errno = ENOENT;
    return -1;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pwd;
  struct passwd* found = nullptr;
  int rc = getpwnam_r(m_user.c_str(), &pwd, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    errno = rc != 0 ? rc : ENOENT;
    return -1;
  }
  uid_t self = geteuid();
  if (self != 0 && self != found->pw_uid) {
    errno = EPERM;
    return -1;
  }
  m_uid = found->pw_uid;
  m_loggedOn = true;
  errno = 0;
  return 0;
}

void* CLoggedOnUser::GetToken() const {
  if (!m_loggedOn) return nullptr;
  // The user id plus one, so that root's token is not null.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(m_uid) + 1u);
}
