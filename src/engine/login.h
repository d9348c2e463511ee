// Sign-in sessions: the vendor CLI's own sign-in command run as a child in
// the account's private home (CLIRunner::StartLogin). Its output streams as
// cleaned chunks into a LoginSession (engine.h), whose transcript is searched
// for the sign-in link; lines the user types go to the command's standard
// input. A session ends when the command and everything holding its output
// have ended, when it is cancelled, or after ten minutes; a cancel or the
// limit ends it within the wait delay even when a process the command left
// behind still holds the output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zek::engine {

// Chunks a session holds for a receiver that is behind.
inline constexpr size_t kLoginChunks = 64;
// The largest read of the command's output; one read makes one chunk.
inline constexpr size_t kLoginReadSize = 4096;

// One read of a sign-in command's output without terminal control: every
// ESC "[" sequence (parameters, intermediates, final character), every
// ESC "]" command up to its BEL, and every carriage return. A sequence split
// between two reads stays.
std::string CleanChunk(std::string_view chunk);

}  // namespace zek::engine
