// The socket work of the host's connections, below TLS: the key an accepted
// peer is counted under, the time-outs every connection gets, and the
// draining after a reply that lets the client read it before the close.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>

namespace qm::host_sockets {

// The IP address of an accepted peer, as bytes: the key of its count.
std::string peer_address(const sockaddr_storage& peer);

// Sets the connection's time-outs; a failure leaves the system's defaults.
void prepare_socket(int fd, std::chrono::milliseconds timeout);

// After the reply: whatever the client still sends (a body the host refused
// to read) is read and dropped for a moment, so that closing does not reset
// the connection before the client has read the reply.
void drain(int fd);

}  // namespace qm::host_sockets
