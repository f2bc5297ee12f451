// The options of the page's dialog calls: each case gives the call's body
// and either the dialog it asks for or the text of its fault.
#include "desktop/dialog_options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm::desktop {
namespace {

constexpr std::string_view kShape = "a filter is {\"name\": string, \"extensions\": [string]}";

// "mode|title|start folder|file name|name:ext,ext;..." or the fault's text.
std::string outcome(const records::CallBody& body, bool save) {
  const auto request = read_dialog_options(body, save);
  if (!request) return "error: " + request.error();
  static constexpr std::string_view kModes[] = {"open_file", "open_folder", "save_file"};
  std::string out = std::string(kModes[static_cast<int>(request->mode)]) + "|" + request->title +
                    "|" + request->start_folder.string() + "|" + request->file_name + "|";
  for (const FileFilter& filter : request->filters) {
    out += filter.name + ":";
    for (const std::string& ext : filter.extensions) out += ext + ",";
    out += ";";
  }
  return out;
}

std::string outcome(std::string_view json, bool save) {
  return outcome(records::CallBody::parse(json).value(), save);
}

struct Case {
  std::string_view json;
  bool save;
  std::string want;
};

TEST(DialogOptions, EachOptionItsDefaultAndItsFault) {
  const Case cases[] = {
      {"null", false, "open_file||||"},
      {"{}", false, "open_file||||"},
      {"{}", true, "save_file||||"},
      {R"({"title":null,"defaultPath":null,"directory":null,"filters":null})", false,
       "open_file||||"},
      {R"({"title":"Pick","other":[1]})", false, "open_file|Pick|||"},
      {R"({"title":1,"title":"Last"})", false, "open_file|Last|||"},
      {R"({"defaultPath":"/home/u/notes"})", false, "open_file||/home/u/notes||"},
      {R"({"defaultPath":"/home/u/notes/a.csv"})", true, "save_file||/home/u/notes|a.csv|"},
      {R"({"defaultPath":""})", true, "save_file||||"},
      {R"({"defaultPath":"file:///home/u/caf%C3%A9"})", false, "open_file||/home/u/café||"},
      {R"({"directory":true})", false, "open_folder||||"},
      {R"({"directory":false})", true, "save_file||||"},
      {R"({"filters":[]})", false, "open_file||||"},
      {R"({"filters":[{"name":"Data","extensions":["csv","json"],"x":1},{"name":"All","extensions":[]}]})",
       false, "open_file||||Data:csv,json,;All:;"},
      {"[]", false, "error: dialog options must be a JSON object"},
      {"5", false, "error: dialog options must be a JSON object"},
      {R"("title")", false, "error: dialog options must be a JSON object"},
      {R"({"title":3})", false, "error: \"title\" must be a string"},
      {R"({"defaultPath":["/x"]})", false, "error: \"defaultPath\" must be a string"},
      {R"({"directory":"yes"})", false, "error: \"directory\" must be a boolean"},
      {R"({"directory":1})", true, "error: \"directory\" must be a boolean"},
      {R"({"directory":true})", true, "error: a save dialog cannot choose a folder"},
      {R"({"filters":3})", false, "error: \"filters\" must be a list"},
      {R"({"filters":{}})", false, "error: \"filters\" must be a list"},
      {R"({"filters":[{"name":"Data"}]})", false, "error: " + std::string(kShape)},
      {R"({"filters":[{"extensions":["csv"]}]})", false, "error: " + std::string(kShape)},
      {R"({"filters":[{"name":3,"extensions":[]}]})", false, "error: " + std::string(kShape)},
      {R"({"filters":[{"name":"D","extensions":"csv"}]})", false, "error: " + std::string(kShape)},
      {R"({"filters":[{"name":"D","extensions":["csv",1]}]})", false,
       "error: " + std::string(kShape)},
      {R"({"filters":[null]})", false, "error: " + std::string(kShape)},
      {R"({"filters":[["Data",["csv"]]]})", false, "error: " + std::string(kShape)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.json, c.save), c.want) << c.json << (c.save ? " (save)" : "");
  }
  EXPECT_EQ(outcome(records::CallBody::bytes(), false),
            "error: dialog options must be a JSON object");
}

TEST(DialogOptions, TheFirstFaultyOptionIsNamedWhateverTheKeyOrder) {
  const Case cases[] = {
      {R"({"filters":3,"directory":"x","defaultPath":1,"title":2})", false,
       "error: \"title\" must be a string"},
      {R"({"filters":3,"directory":"x","defaultPath":1})", false,
       "error: \"defaultPath\" must be a string"},
      {R"({"filters":[5],"directory":"x"})", false, "error: \"directory\" must be a boolean"},
      {R"({"filters":3,"directory":true})", true, "error: a save dialog cannot choose a folder"},
      {R"({"directory":true,"defaultPath":1})", true, "error: \"defaultPath\" must be a string"},
      {R"({"filters":[{"name":"D","extensions":[]},5],"title":"T"})", false,
       "error: " + std::string(kShape)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.json, c.save), c.want) << c.json << (c.save ? " (save)" : "");
  }
}

}  // namespace
}  // namespace qm::desktop
