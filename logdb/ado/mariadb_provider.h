// The MariaDB provider: a session on a MariaDB server through Connector/C
// (the comment of mariadb_provider.cpp lists its keys).
#pragma once
#include <memory>

#include "logdb/ado/provider.h"

namespace ado {

// A session for the connection string; `create` makes its database anew
// (CREATE DATABASE, which fails when one of that name is there).
std::unique_ptr<Provider> MakeMariaDbProvider(const ConnectionString& cs, bool create);

}  // namespace ado
