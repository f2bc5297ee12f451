// The fixture of the process-level tests of one canvas kind: the trip
// notebook with one page, "Day 1", made the first time it is opened, and the
// request and reply shapes those tests share.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::testing {

// The lower-case SHA-256 of `text` as `sha256sum` prints it.
inline std::string sha256sum(std::string_view text) {
  const ProgramRun run =
      run_program({"sh", "-c", "printf %s \"$0\" | sha256sum", std::string(text)});
  EXPECT_EQ(run.status, 0);
  return run.out.substr(0, 64);
}

// The reply text of a canvas document read.
inline std::string doc_text(std::string_view data) {
  return ok_text(nlohmann::ordered_json{{"data", data}, {"schema_version", 1}}.dump());
}

inline nlohmann::ordered_json instance_id(std::string_view id) {
  return req({{"instance_id", id}});
}
inline nlohmann::ordered_json set_doc(std::string_view id, std::string_view data) {
  return req({{"instance_id", id}, {"data", data}});
}

class CanvasPageTest : public TripNotebookTest {
 protected:
  // Opens the notebook; the first time, creates it with one page.
  void open(Headless& app) {
    const std::string root = open_trip(app);
    if (!page_.empty()) return;
    page_ = append_node(app, "page", root, "Day 1");
  }

  // "op fields" of the canvas events written so far.
  std::vector<std::string> canvas_events() const {
    std::vector<std::string> out;
    std::istringstream trail(audit_trail(data_.path()));
    for (std::string line; std::getline(trail, line);) {
      if (line.find("stream=\"quillmark.instance_mutation") != std::string::npos) {
        out.push_back(audit_event(line));
      }
    }
    return out;
  }

  std::string page_;
};

}  // namespace qm::testing
