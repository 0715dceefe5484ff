// The layering check of the top-level folders and of cdxlib's families: the
// tree passes it, and a copy of the tree with upward includes, a stray file,
// an include from the platform layer and one between two folders of one
// rank fails it, naming each; a circle among the files of one folder is
// named once, with its files and the includes that close it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "platform/root.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string output;
};

Result RunCheck(const std::string& tree) {
  const std::string command = std::string(CDX_SOURCE_DIR) + "/scripts/check-layers '" + tree + "' 2>&1";
  const testsupport::ToolResult run = testsupport::RunShell(command);
  Result r;
  r.status = run.rc;
  r.output = run.out;
  return r;
}

TEST(Layers, TheTreeKeepsItsFamilies) {
  Result r = RunCheck(CDX_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.output;
}

// The command client's table and its pipe, and the dialog model and its
// templates, share a lower header each and use each other no more.
TEST(Layers, TheClientAndTheDialogsHoldNoCircle) {
  Result r = RunCheck(CDX_SOURCE_DIR);
  for (const char* folder : {"cdxlib/client: circle", "config_dialogs: circle"})
    EXPECT_EQ(r.output.find(folder), std::string::npos) << r.output;
}

TEST(Layers, UpwardIncludesStrayFilesAndIncludesFromBelowAreFound) {
  const fs::path copy = fs::path(plat::Root()) / "layers-tree";
  fs::remove_all(copy);
  fs::create_directories(copy);
  for (const char* dir : {"cdxlib", "platform", "base", "scanner", "logdata", "logdb", "config_dialogs", "tools"})
    fs::copy(fs::path(CDX_SOURCE_DIR) / dir, copy / dir, fs::copy_options::recursive);
  ASSERT_EQ(RunCheck(copy.string()).status, 0);

  std::ofstream(copy / "cdxlib/sys/registry.cpp", std::ios::app) << "#include \"cdxlib/client/srvclient.h\"\n";
  std::ofstream(copy / "cdxlib/shm/datamodule.h", std::ios::app) << "  #  include \"cdxlib/runtime/alarms.h\"\n";
  std::ofstream(copy / "cdxlib/config/history.cpp", std::ios::app) << "#include \"cdxlib/nowhere.h\"\n";
  std::ofstream(copy / "cdxlib/stray.cpp") << "\n";
  std::ofstream(copy / "platform/error.h", std::ios::app) << "#include \"cdxlib/sys/registry.h\"\n";
  std::ofstream(copy / "scanner/qd_scan.cpp", std::ios::app) << "#include \"logdata/logstore.h\"\n";
  std::ofstream(copy / "logdata/logstore.h", std::ios::app) << "#include \"logdb/dbstore.h\"\n";
  // A circle inside one folder: the store's header includes the connection's,
  // and now the connection's source the store's.
  std::ofstream(copy / "logdb/mariadbconn.cpp", std::ios::app) << "#include \"logdb/mariadbstore.h\"\n";
  Result r = RunCheck(copy.string());
  EXPECT_EQ(r.status, 1) << r.output;
  for (const char* expected :
       {"cdxlib/sys/registry.cpp:", "sys includes cdxlib/client/srvclient.h of client, a family above it",
        "shm includes cdxlib/runtime/alarms.h of runtime", "includes cdxlib/nowhere.h, which is in no family",
        "cdxlib/stray.cpp: not in a family folder",
        "platform/error.h:", "platform includes cdxlib/sys/registry.h of cdxlib, a folder above or beside it",
        "scanner/qd_scan.cpp:", "scanner includes logdata/logstore.h of logdata",
        "logdata/logstore.h:", "logdata includes logdb/dbstore.h of logdb",
        "logdb: circle among mariadbconn.cpp mariadbconn.h, mariadbstore.cpp mariadbstore.h: "
        "mariadbconn.cpp includes mariadbstore.h; mariadbstore.h includes mariadbconn.h",
        "layering: FAILED"})
    EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
  // The eight planted faults and the verdict, nothing else: the copy's own
  // includes, each to its folder or family or one below, pass.
  size_t lines = 0;
  for (char c : r.output) lines += c == '\n';
  EXPECT_EQ(lines, 9u) << r.output;
  fs::remove_all(copy);
}

// The includes alone let two kinds of circle through: a function declared
// in one module's header and defined in another's file, and a source that
// declares another file's function itself. A small tree plants each, and a
// circle by calls whose includes hold none (through a header without a
// source of its own); each is refused, named with its file and function.
TEST(Layers, FunctionHomesAndCirclesByCallsAreFound) {
  const fs::path tree = fs::path(plat::Root()) / "homes-tree";
  fs::remove_all(tree);
  fs::create_directories(tree / "logdata");
  fs::create_directories(tree / "logdb");
  auto put = [&](const char* name, const std::string& text) { std::ofstream(tree / name) << text; };
  // Clean: a text module and a logger module that uses it; a factory with
  // its own header, used by the module that keeps the table of factories.
  put("logdata/text.h", "#pragma once\nint ReadSection(const char* name);\n");
  put("logdata/text.cpp",
      "#include \"logdata/text.h\"\n\nint ReadSection(const char* name) { return name ? 1 : 0; }\n");
  put("logdata/logger.h", "#pragma once\nint LoggerRead(const char* name);\n");
  put("logdata/logger.cpp",
      "#include \"logdata/logger.h\"\n\n#include \"logdata/text.h\"\n\n"
      "int LoggerRead(const char* name) { return ReadSection(name); }\n");
  put("logdb/factory.h", "#pragma once\nint MakeThing(int kind);\n");
  put("logdb/factory.cpp", "#include \"logdb/factory.h\"\n\nint MakeThing(int kind) {\n  return kind;\n}\n");
  put("logdb/table.h", "#pragma once\nint OpenThing(int kind);\n");
  put("logdb/table.cpp",
      "#include \"logdb/table.h\"\n\n#include \"logdb/factory.h\"\n\nint OpenThing(int kind) { return MakeThing(kind); "
      "}\n");
  Result clean = RunCheck(tree.string());
  ASSERT_EQ(clean.status, 0) << clean.output;

  // 1. The text module's header declares a function that the logger's
  // source defines (and the text module calls it).
  put("logdata/text.h", "#pragma once\nint ReadSection(const char* name);\nint ReadSectionFrom(const char* server);\n");
  std::ofstream(tree / "logdata/logger.cpp", std::ios::app)
      << "\nint ReadSectionFrom(const char* server) {\n  return ReadSection(server);\n}\n";
  std::ofstream(tree / "logdata/text.cpp", std::ios::app) << "\nint Both() { return ReadSectionFrom(nullptr); }\n";
  // 2. The factory calls the table, whose source declares the factory
  // itself instead of including its header.
  put("logdb/table.cpp",
      "#include \"logdb/table.h\"\n\nint MakeThing(int kind);\n\nint OpenThing(int kind) { return MakeThing(kind); "
      "}\n");
  put("logdb/factory.cpp",
      "#include \"logdb/factory.h\"\n\n#include \"logdb/table.h\"\n\nint MakeThing(int kind) {\n"
      "  return kind > 0 ? OpenThing(kind - 1) : 0;\n}\n");
  // 3. A header without a source of its own, whose function the port's
  // source defines: the reader calls it, and the port calls the reader.
  put("logdb/line.h", "#pragma once\nint LineByte();\n");
  put("logdb/port.h", "#pragma once\nint PortOpen();\n");
  put("logdb/port.cpp",
      "#include \"logdb/port.h\"\n\n#include \"logdb/line.h\"\n#include \"logdb/reader.h\"\n\n"
      "int PortOpen() { return ReaderNext(); }\nint LineByte() { return 0; }\n");
  put("logdb/reader.h", "#pragma once\nint ReaderNext();\n");
  put("logdb/reader.cpp",
      "#include \"logdb/reader.h\"\n\n#include \"logdb/line.h\"\n\nint ReaderNext() { return LineByte(); }\n");

  Result r = RunCheck(tree.string());
  EXPECT_EQ(r.status, 1) << r.output;
  for (const char* expected :
       {"logdata/logger.cpp:7: defines ReadSectionFrom, which logdata/text.h declares",
        "circle by calls among logdata/logger, logdata/text: logger.cpp uses ReadSection; text.cpp uses "
        "ReadSectionFrom",
        "logdb/table.cpp:3: declares MakeThing of logdb/factory.cpp itself",
        "circle by calls among logdb/factory, logdb/table: factory.cpp uses OpenThing; table.cpp uses MakeThing",
        "circle by calls among logdb/port, logdb/reader: port.cpp uses ReaderNext; reader.cpp uses LineByte",
        "layering: FAILED"})
    EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
  size_t lines = 0;
  for (char c : r.output) lines += c == '\n';
  EXPECT_EQ(lines, 6u) << r.output;
  fs::remove_all(tree);
}

// A member function defined outside its class belongs in the module whose
// header declares the class, as a free function does: a member defined in
// another module's source (as a thin wrapper around that module) is
// refused, named with its file, line and class; the members in the class's
// own sources, a forward declaration and a namespace-qualified free
// function are not.
TEST(Layers, MemberFunctionsLiveInTheirClassModule) {
  const fs::path tree = fs::path(plat::Root()) / "members-tree";
  fs::remove_all(tree);
  fs::create_directories(tree / "logdb");
  auto put = [&](const char* name, const std::string& text) { std::ofstream(tree / name) << text; };
  put("logdb/access.h",
      "#pragma once\nclass Other;\nclass Access {\n public:\n  Access();\n  int Run();\n  int Archive();\n};\n");
  put("logdb/access.cpp",
      "#include \"logdb/access.h\"\n\nAccess::Access() {}\nint Access::Run() { return 1; }\n"
      "int Access::Archive() {\n  return 2;\n}\n");
  put("logdb/archive.h", "#pragma once\nnamespace arc {\nint Move(int n);\n}\n");
  put("logdb/archive.cpp", "#include \"logdb/archive.h\"\n\nint arc::Move(int n) { return n; }\n");
  Result clean = RunCheck(tree.string());
  ASSERT_EQ(clean.status, 0) << clean.output;

  put("logdb/access.cpp", "#include \"logdb/access.h\"\n\nAccess::Access() {}\nint Access::Run() { return 1; }\n");
  std::ofstream(tree / "logdb/archive.cpp", std::ios::app)
      << "\n#include \"logdb/access.h\"\n\nint Access::Archive() {\n  return arc::Move(2);\n}\n";
  Result r = RunCheck(tree.string());
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("logdb/archive.cpp:7: defines Access::Archive, whose class logdb/access.h declares"),
            std::string::npos)
      << r.output;
  fs::remove_all(tree);
}

}  // namespace
