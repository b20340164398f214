#pragma once
// The owner of the other end of a TCP connection on this machine, as the kernel's socket
// diagnostics (sock_diag, inet_diag) report it.
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace qv::platform {

// The user owning the socket that connected from `peer` to `local` (both addresses of a
// connection accepted here, IPv4); none when the kernel knows no such socket or cannot tell.
std::optional<uid_t> tcp_peer_owner(const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace qv::platform
