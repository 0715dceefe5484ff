// Registry access with the product "Tarvi" installed: the product-key
// substitution, its fall-backs, and the redirect to the user's hive.
#include "cdxlib/sys/registry.h"
#include "support/registry_text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace plat;

// Callers pass kServerKey; reads, writes and deletes under it are redirected to kProductKey, the
// key named after the product that the global environment installs.
const char* const kServerKey = "SOFTWARE\\Quillomatic\\Coordinatrix";
const char* const kProductKey = "SOFTWARE\\Quillomatic\\Tarvi";

constexpr auto Put = testsupport::PutRegistryText;

// The text of a value read straight from the platform, "" when missing.
std::string Raw(HKEY hive, const char* path, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyEx(hive, path, KEY_QUERY_VALUE, &k) != 0) return "";
  char buf[256] = {};
  // One byte of buf is kept back, so the text read is always terminated.
  uint32_t size = sizeof buf - 1;
  uint32_t rc = RegQueryValueEx(k, name, nullptr, buf, &size);
  RegCloseKey(k);
  return rc == 0 ? buf : "";
}

class TarviInstalled : public ::testing::Environment {
 public:
  // Installs the product and reads its name once, as a process does at its
  // start, so that every test (whichever runs first) sees it.
  void SetUp() override {
    Put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic", "ProductName", "Tarvi");
    // Reading the name here caches it for the process before any test runs, whatever the test
    // order.
    Prod_GetProductName();
  }
};
// Registering at static initialisation hands ownership of the environment to the test framework.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new TarviInstalled);

class RegAccess : public ::testing::Test {
 protected:
  void TearDown() override {
    // The redirect is ended and both keys are deleted in both hives; the matrix test also calls
    // this between its rows.
    Reg_EndUserHiveRedirect();
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      RegDeleteTree(hive, kServerKey);
      RegDeleteTree(hive, kProductKey);
    }
  }
  static uint32_t Read(HKEY hive, const char* path, uint32_t access, const char* name, std::string* text,
                       uint32_t bufferSize = 64) {
    char buf[256] = {};
    uint32_t type = 0, size = bufferSize;
    // size goes in as the buffer size and comes back as the bytes written including the
    // terminator, which the assign drops. On 234 it holds the size needed: "product-value" is 13
    // chars + 1, which gives "14".
    uint32_t rc = Reg_AccessValue(hive, path, access, name, &type, buf, &size);
    text->assign(rc == 0 ? std::string(buf, size ? size - 1 : 0) : std::string());
    if (rc == 234) *text = std::to_string(size);
    return rc;
  }
};

TEST_F(RegAccess, ProductNameComesFromTheMakersKey) { EXPECT_STREQ(Prod_GetProductName(), "Tarvi"); }

// Which key a read under the server's key ends in, by what exists and the access mask.
TEST_F(RegAccess, SubstitutionFallbackMatrix) {
  struct Case {
    const char* what;
    bool productKey;        // the product key exists
    const char* inProduct;  // value there (null: none)
    const char* inServer;   // value under the server's key (null: none)
    uint32_t access;
    uint32_t bufferSize;
    uint32_t rc;
    const char* text;  // the value read, or the size needed with 234
  };
  // The rows show that the fall-back to the server key depends on whether the product key exists.
  // If it exists, any mask falls back when the value is missing. If it does not, only
  // KEY_QUERY_VALUE falls back and other masks fail with 2. A value too big for the buffer stops
  // the fall-back.
  const Case cases[] = {
      {"value in both: the product's", true, "product", "server", KEY_QUERY_VALUE, 64, 0, "product"},
      {"product value only", true, "product", nullptr, KEY_READ, 64, 0, "product"},
      {"value missing in product key: fall back", true, nullptr, "server", KEY_QUERY_VALUE, 64, 0, "server"},
      {"value missing, other mask: still falls back", true, nullptr, "server", KEY_READ, 64, 0, "server"},
      {"no product key, query mask: fall back", false, nullptr, "server", KEY_QUERY_VALUE, 64, 0, "server"},
      {"no product key, other mask: open error", false, nullptr, "server", KEY_READ, 64, 2, ""},
      {"no product key, all access: open error", false, nullptr, "server", KEY_ALL_ACCESS, 64, 2, ""},
      {"nowhere", true, nullptr, nullptr, KEY_QUERY_VALUE, 64, 2, ""},
      {"product value too big: its size, no fall-back", true, "product-value", "s", KEY_QUERY_VALUE, 4, 234, "14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // TearDown is reused to clear the keys left by the previous row.
    TearDown();
    if (c.productKey) {
      HKEY k = nullptr;
      ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &k, nullptr), 0u);
      RegCloseKey(k);
    }
    if (c.inProduct) Put(HKEY_LOCAL_MACHINE, kProductKey, "TagSize", c.inProduct);
    if (c.inServer) Put(HKEY_LOCAL_MACHINE, kServerKey, "TagSize", c.inServer);
    std::string text;
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kServerKey, c.access, "TagSize", &text, c.bufferSize), c.rc);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(RegAccess, WritesGoToTheProductKeyOnlyWhateverTheLetterCase) {
  // Both spellings are substituted, so path matching ignores letter case. size 3 is "ON" plus its
  // terminator.
  for (const char* path : {"SOFTWARE\\Quillomatic\\coordinatrix", "software\\quillomatic\\COORDINATRIX"}) {
    SCOPED_TRACE(path);
    TearDown();
    uint32_t type = REG_SZ, size = 3;
    ASSERT_EQ(Reg_AccessValue(HKEY_LOCAL_MACHINE, path, KEY_SET_VALUE, "ReadXML", &type, const_cast<char*>("ON"),
                              &size),
              0u);
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kProductKey, "ReadXML"), "ON");
    // The write lands only in the product key; the server key never gets the value.
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kServerKey, "ReadXML"), "");
  }
  // A path that only contains the name elsewhere is not substituted.
  uint32_t type = REG_SZ, size = 2;
  ASSERT_EQ(Reg_AccessValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Coordinatrix\\Sub", KEY_SET_VALUE, "V", &type,
                            const_cast<char*>("1"), &size),
            0u);
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, "SOFTWARE\\Coordinatrix\\Sub", "V"), "1");
  // This key lies outside the fixture's cleanup, so it is deleted here.
  RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Coordinatrix");
}

TEST_F(RegAccess, DeleteUsesTheProductKeyWithoutFallback) {
  Put(HKEY_LOCAL_MACHINE, kServerKey, "V", "server");
  Put(HKEY_LOCAL_MACHINE, kProductKey, "V", "product");
  // The delete removes the value from the product key and leaves the server key's value untouched.
  EXPECT_EQ(Reg_DeleteValue(HKEY_LOCAL_MACHINE, kServerKey, "V"), 0u);
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kProductKey, "V"), "");
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kServerKey, "V"), "server");
  // With the product value gone, a second delete fails with 2 instead of falling back to the
  // server key.
  EXPECT_EQ(Reg_DeleteValue(HKEY_LOCAL_MACHINE, kServerKey, "V"), 2u);
}

TEST_F(RegAccess, RedirectSendsMachineAccessesToTheUserHive) {
  Put(HKEY_LOCAL_MACHINE, kProductKey, "V", "machine");
  Put(HKEY_CURRENT_USER, kProductKey, "V", "user");
  EXPECT_EQ(Reg_IsUserHiveRedirect(), 0);
  Reg_BeginUserHiveRedirect();
  EXPECT_EQ(Reg_IsUserHiveRedirect(), 1);
  std::string text;
  // While redirected, a machine-hive read, write or delete under the server key acts on the user
  // hive's product key.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kServerKey, KEY_QUERY_VALUE, "V", &text), 0u);
  EXPECT_EQ(text, "user");
  uint32_t type = REG_SZ, size = 4;
  ASSERT_EQ(Reg_AccessValue(HKEY_LOCAL_MACHINE, kServerKey, KEY_SET_VALUE, "W", &type, const_cast<char*>("new"), &size),
            0u);
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, kProductKey, "W"), "new");
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kProductKey, "W"), "");
  EXPECT_EQ(Reg_DeleteValue(HKEY_LOCAL_MACHINE, kServerKey, "V"), 0u);
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kProductKey, "V"), "machine");
  // Prod_EnsureKey is one of the exceptions: it always works on the machine hive.
  EXPECT_EQ(Prod_EnsureKey("Ensured"), 1);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillomatic\\Ensured", KEY_READ, &k), 0u);
  RegCloseKey(k);
  // The key exists only in the machine hive; opening it in the user hive fails with 2.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Quillomatic\\Ensured", KEY_READ, &k), 2u);
  Reg_EndUserHiveRedirect();
  // After the redirect ends, the same read returns the machine value again.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kServerKey, KEY_QUERY_VALUE, "V", &text), 0u);
  EXPECT_EQ(text, "machine");
}

TEST(Platform, IdVersionAndAttributes) {
  EXPECT_EQ(Sys_GetPlatformId(), 2);
  EXPECT_GE(Sys_GetOsMajorVersion(), 6);
  const SecurityAttributes* sa = Sys_NullDaclAttributes();
  ASSERT_NE(sa, nullptr);
  EXPECT_TRUE(sa->everyoneHasAccess);
  EXPECT_FALSE(sa->inheritHandle);
  // Repeated calls return the same object, so callers can share the pointer.
  EXPECT_EQ(sa, Sys_NullDaclAttributes());
}

}  // namespace
