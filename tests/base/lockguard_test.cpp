// The containers' lock flag: set while a guard lives and put back as it
// was, so that a guard inside a guard (a lookup from inside a callback)
// leaves the outer lock in place.
#include <gtest/gtest.h>

#include "base/memory/lockguard.h"

namespace {

struct Flagged {
  bool locked = false;
};

TEST(LockGuard, NestedGuardsPutTheFlagBackAsItWas) {
  Flagged c;
  {
    LockGuard outer(&c);
    EXPECT_TRUE(c.locked);
    {
      LockGuard inner(&c);
      EXPECT_TRUE(c.locked);
    }
    EXPECT_TRUE(c.locked) << "the inner guard unlocked the outer one's container";
  }
  EXPECT_FALSE(c.locked);
}

}  // namespace
