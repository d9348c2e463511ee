// Sign-in sessions: the vendor CLI's own sign-in command run as a child in
// the account's private home (CLIRunner::StartLogin). Its output streams as
// cleaned chunks into a LoginSession, whose transcript is searched
// for the sign-in link; lines the user types go to the command's standard
// input. A session ends when the command and everything holding its output
// have ended, when it is cancelled, or after ten minutes; a cancel or the
// limit ends it within the wait delay even when a process the command left
// behind still holds the output.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chunk_queue.h"
#include "base/ctx.h"
#include "base/error.h"
#include "provider/provider.h"

namespace zek::engine {

// A running or ended sign-in, owned by its caller. Its output arrives as
// chunks, is kept in a bounded transcript (64 KiB, passed by at most one
// chunk) and searched for the first "https://" link.
class LoginSession {
 public:
  // `chunks` is the capacity of the chunk queue; `cancel` ends the session's
  // context (which kills the command); `stdin_writer` writes to the
  // command's standard input and is absent when there is none.
  LoginSession(provider::Vendor vendor, std::string account_id, std::string command, size_t chunks,
               std::function<void()> cancel, std::function<Status(std::string_view)> stdin_writer = {});
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  const provider::Vendor Vendor;
  const std::string AccountID;
  const std::string Command;  // program name and sign-in arguments, for display
  ChunkQueue Chunks;          // closed at the end of the session

  // Writes the text, without its trailing line breaks, and one line feed to
  // the command's standard input ("engine: stdin closed" without one).
  Status Send(std::string_view text);
  // The first sign-in link found so far; empty when none.
  std::string URL() const;
  // The transcript so far.
  std::string Output() const;
  // Blocks until the session has ended; fails with how the command ended
  // when that was not a clean exit.
  Status Wait();
  // A context that is done once the session has ended (after Chunks closed).
  const Ctx& Done() const { return done_; }
  // Ends the session and blocks until it has ended.
  void Cancel();

  // For the maker of the session: appends one cleaned chunk to the
  // transcript (while it is below its cap), searches for the link while none
  // is known, then offers the chunk to Chunks without waiting.
  void Write(std::string_view chunk);
  // For the maker of the session: records how it ended, closes Chunks, then
  // the end signal. Only the first call counts.
  void Finish(Error err);

 private:
  std::function<void()> cancel_;
  std::function<Status(std::string_view)> stdin_;
  mutable std::mutex mu_;
  std::string url_;
  std::string buf_;
  Error err_;
  bool finished_ = false;
  Ctx done_;
  CancelFunc close_done_;
};

// The first "https://" link in a text: up to white space, a quotation
// mark, an apostrophe, "<", ">", ")" or "]"; empty when none.
std::string FindSignInLink(std::string_view text);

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
