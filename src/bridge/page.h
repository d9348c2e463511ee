// The page compiled into the program: its markup, script module and style
// sheet by the URL paths they are served at.
#pragma once

#include "bridge/bridge.h"

namespace zek::bridge {

// "/", "/assets/index-<hash>.js", "/assets/style-<hash>.css".
std::map<std::string, PageFile, std::less<>> PageFiles();

}  // namespace zek::bridge
