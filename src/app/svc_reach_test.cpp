/*
 * Runs ReachService against small loopback servers, each with one fixed behaviour, and checks how
 * their answers are sorted, counted, audited and sent out as an event. One server never answers,
 * which shows that the probes run side by side and are cut off by the service's own limit.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>

#include "app/testutil_test.h"
#include "engine/probe.h"

namespace zek::app {
namespace {

using testutil::ModelFake;

// A loopback port nobody listens on.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port in `a` is still zero, so the system picks a free one and getsockname reads it back.
  // The socket never listens, so a connection to that port is refused.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), n), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(fd);
  // The port is held in network byte order and must be converted before it is printed.
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class ReachTest : public testutil::CoreTest {};

// Every target on a loopback fake: the answers sort into ok, blocked and
// unknown; one that never answers ends at the probe's limit.
TEST_F(ReachTest, OneProbePerTargetAtOnce) {
  ModelFake ok("ok"), unauthorized("401"), proxy("407"), down("503"), silent("hang");
  engine::ProbeOptions o;
  o.APIBases = {{"anthropic", ok.Base()},
                {"deepseek", unauthorized.Base()},
                {"google", proxy.Base()},
                {"openai", down.Base()},
                {"xai", ClosedPort()}};
  // The sites are taken in order as login:anthropic, login:openai and net:dns, so the silent
  // server is the second login target.
  o.Sites = {ok.Base(), silent.Base(), ok.Base()};
  core_->Engine().SetProbeOptions(o);
  Start();

  auto started = std::chrono::steady_clock::now();
  auto report = json::Parse(Call("ReachService.Check", "[]"));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(report);
  // All at once, the silent one cut at 6 seconds (not the client's 20).
  EXPECT_LT(took, std::chrono::seconds(15));

  struct Want {
    std::string id, state, reason;
    int64_t code;
  };
  // Results keep the order of the targets, whichever probe ends first, because each writes to its
  // own index. A 401 counts as ok since the API itself answered; a 407 comes from a proxy and
  // counts as blocked.
  const Want want[] = {
      {"api:anthropic", "ok", "", 200},          {"api:deepseek", "ok", "", 401},
      {"api:google", "blocked", "proxy", 407},   {"api:openai", "unknown", "", 503},
      {"api:xai", "blocked", "refused", 0},      {"login:anthropic", "ok", "", 200},
      {"login:openai", "blocked", "timeout", 0}, {"net:dns", "ok", "", 200},
  };
  const auto& results = report->Get("results")->Items();
  ASSERT_EQ(results.size(), std::size(want));
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(results[i].GetString("id"), want[i].id);
    EXPECT_EQ(results[i].GetString("state"), want[i].state);
    EXPECT_EQ(results[i].GetString("reason"), want[i].reason);
    EXPECT_EQ(results[i].Get("code")->AsInt(), want[i].code);
  }
  // Of the eight results four are ok and three blocked. The 503 is unknown and is in neither
  // count.
  EXPECT_EQ(report->Get("ok")->AsInt(), 4);
  EXPECT_EQ(report->Get("blocked")->AsInt(), 3);
  EXPECT_TRUE(std::regex_match(std::string(report->GetString("checkedAt")),
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")));
  EXPECT_TRUE(report->Get("proxy")->IsObject());
  EXPECT_EQ(Audit("net.reach"), std::vector<std::string>{"|4 ok / 3 blocked"});
  auto events = Emitted("reach:changed");
  ASSERT_EQ(events.size(), 1u);
  // The page gets the same report through the event as the caller gets as the answer.
  EXPECT_EQ(*json::Parse(events[0]), *report);

  auto targets = json::Parse(Call("ReachService.Targets", "[]"));
  ASSERT_EQ(targets->Items().size(), 8u);
  // Five APIs come first, so index 6 is the second site.
  EXPECT_EQ(targets->Items()[6].GetString("url"), silent.Base() + "/");
}

}  // namespace
}  // namespace zek::app
