// A central server's shared memory for a test, as cdxsim makes it from a
// description's text: the modules, driver tables and records it describes.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tools/cdxsim/cdxsim.h"

namespace testsupport {

// The instance that text describes, not made yet: Create makes it, and
// until then it reaches the modules that are already there. nullptr, after
// a failure that gives the description's error, when text does not parse.
inline std::unique_ptr<cdxsim::Sim> DescribedSim(const std::string& text) {
  cdxsim::Description d;
  std::string error;
  if (!cdxsim::Description::Parse(text, &d, &error)) {
    ADD_FAILURE() << "description: " << error;
    return nullptr;
  }
  return std::make_unique<cdxsim::Sim>(std::move(d));
}

// The instance made from text; nullptr, after a failure that says why, when
// the text does not parse or the instance cannot be made.
inline std::unique_ptr<cdxsim::Sim> MakeSim(const std::string& text) {
  auto sim = DescribedSim(text);
  if (sim && sim->Create() != 0) {
    ADD_FAILURE() << "cdxsim could not create the instance";
    return nullptr;
  }
  return sim;
}

}  // namespace testsupport
