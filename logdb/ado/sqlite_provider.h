// The SQLite provider, which stands in for Jet (the comment of
// sqlite_provider.cpp lists how it rewrites Jet's statements).
#pragma once
#include <memory>

#include "logdb/ado/provider.h"

namespace ado {

// A session on the file that "Data Source" names: opened, never created,
// unless `create` asks for a new database (an existing file is refused).
std::unique_ptr<Provider> MakeSqliteProvider(const ConnectionString& cs, bool create);

}  // namespace ado
