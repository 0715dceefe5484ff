// How the database access objects report a COM error: its text, the
// thread's last error and a line of the debug trace. Below the access
// objects and the archive, which both report through it.
#pragma once

#include "logdb/ado/ado.h"

// The trace line of a COM error, for code without an access object at hand
// (keeps no text; "NONE" for an error without a description).
void LogComError(const ado::ComError& e);
// The common handling of the access objects: the text (at most 999
// characters) into buffer, the thread's last error, the trace line.
void ReportComErrorTo(const ado::ComError& e, char* buffer);
