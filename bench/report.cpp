#include "report.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace nimbrel::bench {

std::string format(const char* pattern, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  return text;
}

std::string Table::markdown() const {
  std::string text =
      "| Measurement | Service | Baseline (same run) | Ratio | Target | Met |\n"
      "|---|---:|---:|---:|---|---|\n";
  for (const auto& row : rows_) {
    std::string met;
    if (row.met) {
      met = *row.met ? "yes" : "**no**";
    } else if (!row.target.empty()) {
      met = "n/a";  // a target that does not apply to this run, or a row skipped
    }
    if (!row.shortfall.empty()) met += " (" + row.shortfall + ")";
    text += "| " + row.measurement + " | " + row.service + " | " + row.baseline + " | " +
            row.ratio + " | " + row.target + " | " + met + " |\n";
  }
  return text;
}

std::vector<Row> micro_rows(const std::string& json_path, const std::string& baseline_name) {
  std::ifstream in(json_path);
  if (!in) throw std::runtime_error("cannot read " + json_path);
  std::ostringstream text;
  text << in.rdbuf();
  const boost::json::value document = boost::json::parse(text.str());

  // Median of the repetitions, by benchmark name, in the order they ran.
  std::vector<std::string> names;
  std::map<std::string, double> mb_per_s;
  for (const auto& entry : document.at("benchmarks").as_array()) {
    const auto& benchmark = entry.as_object();
    const auto* aggregate = benchmark.if_contains("aggregate_name");
    if (aggregate == nullptr || aggregate->as_string() != "median") continue;
    const auto* bytes = benchmark.if_contains("bytes_per_second");
    if (bytes == nullptr) continue;
    const std::string name(benchmark.at("run_name").as_string());
    names.push_back(name);
    mb_per_s[name] = bytes->to_number<double>() / 1e6;
  }
  const auto baseline = mb_per_s.find(baseline_name);
  if (baseline == mb_per_s.end()) throw std::runtime_error("no " + baseline_name + " in " + json_path);

  std::vector<Row> rows;
  for (const auto& name : names) {
    if (name == baseline_name) continue;
    Row row;
    row.measurement = "micro: " + name;
    row.service = format("%.0f MB/s", mb_per_s[name]);
    row.baseline = format("%.0f MB/s (%s)", baseline->second, baseline_name.c_str());
    row.ratio = format("1/%.0f", baseline->second / mb_per_s[name]);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace nimbrel::bench
