// The table readers on files written by other programs, against what those
// programs read back: CSV from python's csv module and from the sqlite3
// shell must give the fields python's csv.reader gives (trimmed as the
// reader trims), a JSON array from the sqlite3 shell and its JSON lines from
// jq the same table, and bytes that are not UTF-8 the text python's
// bytes.decode('utf-8', 'replace') gives. testdata/table_material.py writes
// the files and the expectations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/text.h"
#include "svc-localdb/ingest.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::ingest {
namespace {

using Json = nlohmann::ordered_json;

class ToolMaterialTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the script runs once per test and writes
  // into a directory of that test's own. An ASSERT cannot be used in a constructor; the exception
  // fails the test and carries the script's error output.
  ToolMaterialTest() {
    const std::string script = testing::source_dir() + "/svc-localdb/testdata/table_material.py";
    testing::ChildProcess python({"python3", script, dir_.path().string()}, {});
    const int status = python.wait();
    if (status != 0) {
      throw std::runtime_error("table_material.py failed (" + std::to_string(status) +
                               "): " + python.stderr_text());
    }
    cases_ = Json::parse(testing::read_text(dir_ / "cases.json"));
  }

  std::string bytes_of(const Json& name) const {
    return testing::read_text(dir_ / name.get<std::string>());
  }

  // Has to last as long as the fixture, because bytes_of reads the files only when a test asks for
  // them.
  testing::TempDir dir_;
  Json cases_;
};

// Whether the typed cell is what the field text says.
::testing::AssertionResult cell_matches(const Json& cell, const std::string& field) {
  // Stays false for a null, an array or an object, so such a cell does not match any field.
  bool same = false;
  if (cell.is_string()) {
    same = cell.get<std::string>() == field;
  } else if (cell.is_number_integer()) {
    same = std::strtoll(field.c_str(), nullptr, 10) == cell.get<std::int64_t>();
  } else if (cell.is_number_float()) {
    // Compares values and not spelling, so the field 1.50 matches the cell 1.5.
    same = std::strtod(field.c_str(), nullptr) == cell.get<double>();
  } else if (cell.is_boolean()) {
    // The field is lowered first, so TRUE matches the cell true.
    same = ascii_lower(field) == (cell.get<bool>() ? "true" : "false");
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "cell " << cell.dump() << " for field \"" << field << "\"";
}

TEST_F(ToolMaterialTest, CsvGivesTheFieldsPythonReads) {
  for (const Json& c : cases_["csv"]) {
    SCOPED_TRACE(c["file"].get<std::string>());
    const auto records = c["records"].get<std::vector<std::vector<std::string>>>();
    ASSERT_FALSE(records.empty());
    auto table = csv_records(bytes_of(c["file"]), true);
    ASSERT_TRUE(table.has_value());

    std::size_t width = 0;
    // The longest record sets the width, so a header shorter than some row leaves columns that it
    // does not name.
    for (const auto& record : records) width = std::max(width, record.size());
    ASSERT_EQ(table->columns.size(), width);
    const auto& header = records[0];
    for (std::size_t i = 0; i < width; ++i) {
      // A header field that is missing and one that is empty are treated alike: with the header
      // `a,,c` the second column must be "Column 2".
      const std::string named = i < header.size() ? header[i] : "";
      EXPECT_EQ(table->columns[i].name, named.empty() ? "Column " + std::to_string(i + 1) : named);
    }

    // The first record became the column names, so row r is compared with record r + 1.
    ASSERT_EQ(table->rows.size(), records.size() - 1);
    for (std::size_t r = 0; r < table->rows.size(); ++r) {
      const auto& record = records[r + 1];
      const Json row = Json::parse(table->rows[r].text());
      for (std::size_t i = 0; i < width; ++i) {
        // A record that ends early and a field that is empty both give "" here, and for both the
        // row must have no such key.
        const std::string field = i < record.size() ? record[i] : "";
        const std::string key = "c" + std::to_string(i);
        if (field.empty()) {
          EXPECT_FALSE(row.contains(key)) << "row " << r << " " << key;
        } else {
          // This has to stop the test: reading an absent key of a const JSON object with [] is
          // undefined.
          ASSERT_TRUE(row.contains(key)) << "row " << r << " " << key;
          EXPECT_TRUE(cell_matches(row[key], field)) << "row " << r << " " << key;
        }
      }
    }
  }
}

TEST_F(ToolMaterialTest, AJsonArrayAndItsJsonLinesGiveOneTable) {
  for (const Json& c : cases_["json"]) {
    SCOPED_TRACE(c["array"].get<std::string>());
    auto array = json_records(bytes_of(c["array"]));
    auto lines = json_records(bytes_of(c["lines"]));
    ASSERT_TRUE(array.has_value());
    ASSERT_TRUE(lines.has_value());
    // The columns and rows of the two forms must agree before the array's own are checked, so the
    // checks below hold for the lines too.
    EXPECT_EQ(array->columns, lines->columns);
    EXPECT_EQ(array->rows, lines->rows);

    std::vector<std::string> names, hints;
    for (const auto& column : array->columns) {
      names.push_back(column.name);
      hints.push_back(std::string(column.type_hint.word()));
    }
    EXPECT_EQ(names, c["columns"].get<std::vector<std::string>>());
    // The names come from cases.json, but these hints and the row count are written here, so they
    // have to change together with the script's data.
    EXPECT_EQ(hints,
              (std::vector<std::string>{"text", "text", "number", "number", "text", "date"}));
    EXPECT_EQ(array->rows.size(), 5u);
  }
}

TEST_F(ToolMaterialTest, AJsonLineThatIsNotUtf8ReadsAsPythonDecodesIt) {
  for (const Json& c : cases_["json_lines_lossy"]) {
    auto table = json_records(bytes_of(c["file"]));
    ASSERT_TRUE(table.has_value());
    // Stops the test unless there is exactly one column, since the next line reads columns[0].
    ASSERT_EQ(table->columns.size(), 1u);
    EXPECT_EQ(table->columns[0].name, c["column"].get<std::string>());
    ASSERT_EQ(table->rows.size(), 1u);
    // Both sides are parsed JSON, so the way a character is escaped makes no difference, but the
    // number of replacement characters for a run of bad bytes does.
    EXPECT_EQ(Json::parse(table->rows[0].text())["c0"], c["value"]);
  }
}

}  // namespace
}  // namespace qm::ingest
