// What the backup, encryption and destination commands take of the shell
// under the shell argument `app` (api-host/shell_parts.h): the process's
// backup session, the open notebook, the application data folder found at
// start-up, and the seams the object-store agents are given (a test store's
// certificate authority and name resolution under the test hooks; nothing in
// the program otherwise). Each handler uses what it needs.
//
// It stands apart from the other parts so that the handlers of the other
// families see neither the backup session nor the object-store agents.
#pragma once

#include <utility>

#include "backup/format/backup_session.h"
#include "backup/transport/http_agent.h"
#include "platform/app_data.h"

namespace qm {

class NotebookHandle;

struct BackupCommandParts {
  BackupCommandParts(BackupSession& session_in, NotebookHandle& notebook_in,
                     const AppDataFolder& app_data_in, HttpAgentSeams agent_seams_in)
      : session(session_in),
        notebook(notebook_in),
        app_data(app_data_in),
        agent_seams(std::move(agent_seams_in)) {}
  BackupSession& session;
  NotebookHandle& notebook;
  const AppDataFolder& app_data;
  const HttpAgentSeams agent_seams;
};

}  // namespace qm
