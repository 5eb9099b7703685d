#include "net/net.h"

namespace net {

const base::Error ErrNoActiveLink = base::NewError("no active link");

}  // namespace net
