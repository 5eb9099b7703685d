/*
 * Puts the look-up mark on a socket; EPERM counts as success, so an unprivileged process carries
 * on unmarked.
 */
#include "core/fixed_addresses.h"

#include <sys/socket.h>

#include <cerrno>

namespace core {

base::Result<void> MarkOwnLookup(int fd) {
  const uint32_t mark = kOwnLookupMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 || errno == EPERM) return {};
  return base::Fail(base::ErrnoError(errno, "setsockopt SO_MARK"));
}

}  // namespace core
