// A Jet database file of a test's own, for the ADO store's tests.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace logdbtest {

struct JetFolder {
  std::string dir;       // a new folder under the instance root
  std::string location;  // the connection string of runs.mdb in it
};

inline JetFolder NewJetFolder() {
  static int n = 0;
  JetFolder j;
  j.dir = std::string(std::getenv("CDXPLAT_ROOT")) + "/jet" + std::to_string(++n);
  std::filesystem::create_directories(j.dir);
  j.location = "Provider=Microsoft.Jet.OLEDB.4.0; Jet OLEDB:Engine Type=5; Data Source=\"" + j.dir + "/runs.mdb\"";
  return j;
}

}  // namespace logdbtest
