// Product names are read once per process: every case runs in a fresh
// child process, and this process itself never asks for them.
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "cdxlib/sys/registry.h"
#include "platform/root.h"
#include "support/child.h"
#include "support/registry_text.h"

namespace {

using namespace plat;

constexpr auto Put = testsupport::PutRegistryText;

// setup runs inside the child before its first name read; product and replication are the names
// that child must see.
struct Case {
  const char* what;
  std::function<void()> setup;
  const char* product;
  const char* replication;
};

TEST(ProductName, FirstCallReadsTheKeysInOrderAndFallsBackToTheDefault) {
  // An empty file at this path switches the default product name, as the embedded-controller row
  // shows. It is removed before each case and at the end.
  const std::string marker = Root() + "/XPacSDK.dll";
  // 31 characters plus the terminator need 32 bytes and are rejected, so the next key is read; the
  // 30-character substring plus its terminator fits.
  const std::string name31(31, 'N');
  const Case cases[] = {
      {"nothing installed", [] {}, "Coordinatrix", "Brin ka Toller"},
      {"maker's key", [] { Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic", "ProductName", "Tarvi"); }, "Tarvi",
       "Lumo Pa Varn"},
      {"server's key", [] { Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic\\Coordinatrix", "ProductName", "Other"); },
       "Other", "Brin ka Toller"},
      {"31 characters and the zero do not fit: next key",
       [&] {
         Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic", "ProductName", name31);
         Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic\\Coordinatrix", "ProductName", "Short");
       },
       "Short", "Brin ka Toller"},
      {"30 characters fit", [&] { Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic", "ProductName", name31.substr(1)); },
       "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", "Brin ka Toller"},
      {"empty value: default", [] { Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic", "ProductName", ""); },
       "Coordinatrix", "Brin ka Toller"},
      {"embedded controller default",
       [&] {
         if (FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
       },
       "Zelmo", "Brin ka Toller"},
      {"replication name value",
       [] {
         Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic", "ProductName", "tarvi");
         Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic\\Coordinatrix", "ReplicationProductName", "Repl");
       },
       "tarvi", "Repl"},
      {"redirected: product from the user hive, replication never",
       [] {
         Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic", "ProductName", "Machine");
         Put(HKEY_CURRENT_USER, "SOFTWARE\\Quillomatic", "ProductName", "User");
         Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic", "ReplicationProductName", "MachineRepl");
         Put(HKEY_CURRENT_USER, "SOFTWARE\\Quillomatic", "ReplicationProductName", "UserRepl");
         // The redirect starts before the first read: the product name comes from the user hive,
         // but the replication name still comes from the machine hive.
         Reg_BeginUserHiveRedirect();
       },
       "User", "MachineRepl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keys in both hives and the marker file are cleared in the parent before every case, so no
    // row inherits another row's setup.
    RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic");
    RegDeleteTree(HKEY_CURRENT_USER, "SOFTWARE\\Quillomatic");
    std::remove(marker.c_str());
    // The child's return value is its exit status: 1 or 2 names the mismatching name (also printed
    // on stderr), and 3 means a second read saw the changed value.
    pid_t p = testsupport::ForkChild([&] {
      c.setup();
      const std::string product = Prod_GetProductName();
      const std::string replication = Prod_GetReplicationProductName();
      if (product != c.product) return std::fprintf(stderr, "product %s\n", product.c_str()), 1;
      if (replication != c.replication) return std::fprintf(stderr, "replication %s\n", replication.c_str()), 2;
      // Kept for the life of the process, whatever changes later.
      Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic", "ProductName", "Changed");
      return std::string(Prod_GetProductName()) == product ? 0 : 3;
    });
    EXPECT_EQ(testsupport::WaitChild(p, 10000), 0);
  }
  // The last case leaves the marker file in place, so it is removed here.
  std::remove(marker.c_str());
}

}  // namespace
