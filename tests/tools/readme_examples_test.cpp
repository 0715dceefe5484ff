// The README's cdxsim example, taken from README.md itself (so that the test
// breaks when the README drifts) and run as a new user runs it: the
// description written to alarm.desc, the commands run by the shell with the
// built tools on PATH against df1sim and a real scanner, and the lines the
// README says it prints looked for in what it printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/root.h"
#include "support/tool_run.h"

namespace {

std::vector<std::string> ReadmeLines() {
  std::ifstream in(std::string(CDX_SOURCE_DIR) + "/README.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t Indent(const std::string& line) { return line.find_first_not_of(' '); }

// The indented block whose first line (trimmed) satisfies `first`, without
// its indentation, one line each; empty when the README has none.
template <typename Match>
std::vector<std::string> Block(const std::vector<std::string>& lines, Match first) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t indent = Indent(lines[i]);
    if (indent == std::string::npos || indent < 4 || !first(lines[i].substr(indent))) continue;
    std::vector<std::string> block;
    for (size_t k = i; k < lines.size() && Indent(lines[k]) == indent; ++k) block.push_back(lines[k].substr(indent));
    return block;
  }
  return {};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Runs of blanks made one, so that a table's column widths do not matter.
std::string Squeezed(const std::string& text) {
  std::string out;
  for (char c : text)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  return out;
}

TEST(ReadmeExamples, TheAlarmExampleRunsAsWrittenAndPrintsWhatItSays) {
  const auto lines = ReadmeLines();
  const auto desc = Block(lines, [](const std::string& l) { return l == "# alarm.desc"; });
  const auto commands = Block(lines, [](const std::string& l) { return l == "# try alarm.desc"; });
  const auto shown = Block(lines, [](const std::string& l) { return l.rfind("alarm: prefix=", 0) == 0; });
  ASSERT_GT(desc.size(), 3u);
  ASSERT_GT(commands.size(), 3u);
  ASSERT_GE(shown.size(), 2u);
  // The example names no alarm output it cannot show: the ALARM driver line
  // that makes cdxsim play the alarm process is there.
  EXPECT_NE(Joined(desc).find("driver name=ALARM"), std::string::npos) << Joined(desc);

  const std::string work = plat::Root() + "/readme";
  std::filesystem::create_directories(work);
  std::ofstream(work + "/alarm.desc") << Joined(desc);
  // The README's instance folder is everyone's /tmp; this run takes one of
  // its own in its place.
  std::string script = Joined(commands);
  const std::string readmeRoot = "/tmp/cdxtry", ownRoot = plat::Root() + "/try";
  ASSERT_NE(script.find(readmeRoot), std::string::npos) << script;
  for (size_t at; (at = script.find(readmeRoot)) != std::string::npos;) script.replace(at, readmeRoot.size(), ownRoot);

  const std::string bin = CDX_BIN_DIR;
  const char* path = std::getenv("PATH");
  const auto r = testsupport::RunTool({"/bin/sh", "-c", "set -e\ncd '" + work + "'\n" + script}, 180000,
                                      {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
  EXPECT_EQ(r.rc, 0) << script << "\n" << r.out;
  const std::string out = Squeezed(r.out);
  for (const auto& line : shown) EXPECT_NE(out.find(Squeezed(line)), std::string::npos) << line << "\n" << r.out;
}

// Every registry setting the README shows (`cdxreg add ...` in its blocks)
// is taken as written and reads back with its data.
TEST(ReadmeExamples, EveryRegistryLineRunsAndReadsBack) {
  const std::string bin = CDX_BIN_DIR;
  const char* path = std::getenv("PATH");
  int count = 0;
  for (const auto& line : ReadmeLines()) {
    const size_t indent = Indent(line);
    if (indent == std::string::npos || indent < 4 || line.compare(indent, 11, "cdxreg add ") != 0) continue;
    ++count;
    const std::string add = line.substr(indent);
    const std::string script =
        "set -e\n" + add + "\nset -- " + add.substr(11) + "\ncdxreg query \"$1\" \"$2\" \"$3\" | grep -F -- \"$5\"\n";
    const auto r =
        testsupport::RunTool({"/bin/sh", "-c", script}, 60000, {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
    EXPECT_EQ(r.rc, 0) << add << "\n" << r.out;
  }
  EXPECT_GE(count, 3);
}

}  // namespace
