// HostServer's record of each request: one line in the program's log
// (method, path, run id, status; never the Authorization value or a secret)
// and, in test builds given a request log, one JSON line there.

#include <nlohmann/json.hpp>

#include "host/host_request.h"
#include "host/host_server.h"

namespace qm {
namespace host::host_request_log_detail {

std::string log_line(const HostRequestHead* head, int status) {
  std::string line = head ? head->method + " " + head->path : "- -";
  line += " ";
  line += head && !head->run_id.empty() ? head->run_id : "-";
  line += " " + std::to_string(status);
  return line;
}

}  // namespace host::host_request_log_detail

void HostServer::record(const HostRequestHead* head, int status) {
  log_(host::host_request_log_detail::log_line(head, status));
  if (!request_log_.is_open()) return;
  nlohmann::json line{{"method", head ? head->method : ""},
                      {"path", head ? head->path : ""},
                      {"run", head ? head->run_id : ""},
                      {"content_length", head ? head->content_length : 0},
                      {"status", status}};
  std::lock_guard lock(request_log_mutex_);
  request_log_ << line.dump() << std::endl;
}

}  // namespace qm
