// The application core the bench programs measure through: opened on a
// fresh data folder, with its settings in the same temporary folder.
#pragma once

#include <stdlib.h>

#include <memory>

#include "app/core.h"
#include "bench.h"

namespace zek::bench {

// A bench fixture derives from it and adds its own records; the core is
// closed at the end.
struct CoreFixture {
  TempDir temp;
  std::shared_ptr<app::Core> core;

  CoreFixture() {
    ::setenv("XDG_CONFIG_HOME", (temp.path() + "/config").c_str(), 1);
    auto c = app::OpenCore(temp.path() + "/data");
    Must(c.has_value());
    core = *c;
  }
  ~CoreFixture() { (void)core->Close(); }
  CoreFixture(const CoreFixture&) = delete;
  CoreFixture& operator=(const CoreFixture&) = delete;
};

}  // namespace zek::bench
