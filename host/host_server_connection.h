// Private to the server: what one connection's request needs while it is
// served, shared by the files that define HostServer's members.
#pragma once

#include <optional>
#include <string>

#include "host/host_fault_plan.h"
#include "host/host_request.h"
#include "host/host_server.h"
#include "host/host_server_tls.h"

namespace qm {

struct HostServer::Connection {
  int fd;
  host_server_tls::TlsStream& stream;
  std::string early;  // body bytes that came with the head
  HostRequestHead head;
  std::optional<FaultRule> fault;
};

}  // namespace qm
