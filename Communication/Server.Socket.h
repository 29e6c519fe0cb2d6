// The server's request vocabulary: the 108 rows of request numbers and
// names (HTTP paths) that the server serves.
//
// How the rows get installed: Server.Socket.cpp installs them from a static
// initializer before main runs, whenever its object file is linked into the
// program. A static library contributes an object file only when something
// refers to it, so the program and every test program that needs the rows
// call InstallServerRequestMappings, which refers to it and is harmless to
// repeat.
#pragma once

#include <span>

#include "Socket.Request.h"

namespace kz {

// The 108 rows, in the order of their numbers.
std::span<const TRequestMapping> ServerRequestMappings();

// Installs ServerRequestMappings in TRequestMappings once per process, on
// the start-up thread before any connection thread runs. Later calls do
// nothing.
void InstallServerRequestMappings();

}  // namespace kz
