// The install client library as a test sees it. Each call reads the file
// named by the environment variable KW_FAKE_INSTALL_CLIENT, lines of
// "<key> <value>":
//   win <answer>         GetWinOSVersion's result (default 0)
//   winname <name>       the Windows version name
//   update <name>        one installed update (repeatable)
//   sql <answer>         GetSQLVersion's result (default 0)
//   sqlname <name>       the MSSQL server name
//   sqlversion <dotted>  its installed version
// and appends the symbol's name to the file's ".calls" companion.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Script {
  std::multimap<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback = std::string()) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
};

Script Read(const char* symbol) {
  Script script;
  const char* path = std::getenv("KW_FAKE_INSTALL_CLIENT");
  if (path == nullptr) return script;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    script.values.emplace(line.substr(0, space), line.substr(space + 1));
  }
  std::ofstream calls(std::string(path) + ".calls", std::ios::app);
  calls << symbol << "\n";
  return script;
}

}  // namespace

extern "C" int GetWinOSVersion(std::string* windowsName, std::vector<std::string>* updates) {
  const Script script = Read("GetWinOSVersion");
  *windowsName = script.Get("winname");
  auto range = script.values.equal_range("update");
  for (auto it = range.first; it != range.second; ++it) updates->push_back(it->second);
  return std::atoi(script.Get("win", "0").c_str());
}

extern "C" int GetSQLVersion(std::string* sqlName, std::string* sqlVersion) {
  const Script script = Read("GetSQLVersion");
  *sqlName = script.Get("sqlname");
  *sqlVersion = script.Get("sqlversion");
  return std::atoi(script.Get("sql", "0").c_str());
}
