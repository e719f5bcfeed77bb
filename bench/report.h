#pragma once
// The one table a benchmark run prints: each row a measurement of the
// service, the baseline measured in the same run, their ratio, the target and
// whether it is met. Also reads Google Benchmark's JSON output into rows.

#include <optional>
#include <string>
#include <vector>

namespace nimbrel::bench {

struct Row {
  std::string measurement;
  std::string service;
  std::string baseline;  // "" when there is none
  std::string ratio;     // "" when there is none
  std::string target;    // "" when there is none
  std::optional<bool> met;  // none beside a target: "n/a" (it does not apply to this run)
  std::string shortfall;  // by how much a target is missed
};

class Table {
 public:
  void add(Row row) { rows_.push_back(std::move(row)); }
  const std::vector<Row>& rows() const { return rows_; }
  // A Markdown table, readable as plain text too.
  std::string markdown() const;

 private:
  std::vector<Row> rows_;
};

// printf-style formatting into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Rows for the median throughput of each benchmark in a Google Benchmark
// JSON file written with repetitions and aggregates, compared with the one
// named `baseline_name`. Throws std::runtime_error when the file is unreadable.
std::vector<Row> micro_rows(const std::string& json_path, const std::string& baseline_name);

}  // namespace nimbrel::bench
