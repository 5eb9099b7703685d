/*
 * Checks the distance formula against known lengths, then the banding built on it. Most banding
 * cases put servers on the equator, where EastBy turns a wanted distance into a longitude offset,
 * so the expected band can be read off the kilometres. The remaining cases cover missing
 * locations, repeated identifiers and distances that are not numbers.
 */
#include "core/data/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace core::data {
namespace {

// Longitude offset along the equator that lies about km kilometres away.
float EastBy(float km) { return static_cast<float>(km / (6371.0088 * 3.141592653589793 / 180.0)); }

// Passing 0, 0 makes a server that CalcDistances treats as unlocated.
Server At(std::string address, float lat, float lon) {
  return Server{.Address = std::move(address), .Location = {lat, lon}};
}

// Points 180 degrees apart on the equator are half a circumference away: pi times 6371.0088 is
// about 20015.1 km, whichever sign the longitude has.
TEST(Distance, GreatCircleInKilometres) {
  const struct {
    float lat1, lon1, lat2, lon2;
    float km;
  } cases[] = {
      {52.52f, 13.405f, 48.8566f, 2.3522f, 877.5f},
      {0, 0, 0, 180, 20015.1f},
      {0, 0, 0, -180, 20015.1f},
      {0, 10, 0, 10 + EastBy(150), 150.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2);
    EXPECT_NEAR(Distance(c.lat1, c.lon1, c.lat2, c.lon2), c.km, 0.1f);
  }
  // Symmetric in its two points.
  EXPECT_EQ(Distance(52.52f, 13.405f, 48.8566f, 2.3522f), Distance(48.8566f, 2.3522f, 52.52f, 13.405f));
}

// The nearer server comes second in the first case, so taking the first server would give 1200
// instead of 100. Measured at (0, 0), the lone unlocated server would be about 1112 km off and
// give 1100; kNoDistance shows that it was skipped.
TEST(CalcDistances, BandOfTheNearestLocatedServer) {
  const float lat = 0, lon = 10;
  const struct {
    std::string name;
    std::vector<Server> servers;
    int32_t band;
  } cases[] = {
      {"nearest of two", {At("a", 0, lon + EastBy(1299)), At("b", 0, lon + EastBy(150))}, 100},
      {"under a hundred", {At("a", 0, lon + EastBy(99))}, 0},
      {"unlocated ignored", {At("a", 0, 0), At("b", 0, lon + EastBy(850))}, 800},
      {"only unlocated", {At("a", 0, 0)}, kNoDistance},
      {"no servers", {}, kNoDistance},
  };
  std::vector<Gateway> gateways;
  for (const auto& c : cases) gateways.push_back(Gateway{.Identifier = c.name, .Servers = c.servers});
  auto got = CalcDistances(gateways, lat, lon);
  // Checked first because operator[] below inserts 0 for a missing key, which would look like a
  // genuine band 0.
  ASSERT_EQ(got.size(), std::size(cases));
  for (const auto& c : cases) EXPECT_EQ(got[c.name], c.band) << c.name;
}

// The gateway has a located server, so only the (0, 0) reference point can empty the first result;
// the second is empty for want of gateways.
TEST(CalcDistances, EmptyWithoutReferenceLocation) {
  std::vector<Gateway> gateways{{.Identifier = "g", .Servers = {At("a", 52, 13)}}};
  EXPECT_TRUE(CalcDistances(gateways, 0, 0).empty());
  EXPECT_TRUE(CalcDistances({}, 52, 13).empty());
}

TEST(CalcDistances, LaterGatewayWithSameIdentifierWins) {
  std::vector<Gateway> gateways{{.Identifier = "g", .Servers = {At("a", 0, 10 + EastBy(550))}},
                                {.Identifier = "g", .Servers = {At("b", 0, 10 + EastBy(250))}}};
  EXPECT_EQ(CalcDistances(gateways, 0, 10).at("g"), 200);
}

// Some coinciding points give a cosine just above 1 and so no distance at all; such servers
// never become the nearest, and a gateway with nothing else lands in band 0.
TEST(CalcDistances, UnmeasurableServersGiveBandZero) {
  const float lat = 52.52f, lon = 13.405f;
  const float self = Distance(lat, lon, lat, lon);
  std::vector<Gateway> gateways{{.Identifier = "g", .Servers = {At("a", lat, lon)}}};
  auto got = CalcDistances(gateways, lat, lon);
  EXPECT_EQ(got.at("g"), 0);
  // Whether this point yields NaN depends on how the maths library rounds. If it does not, the
  // distance is close to 0 and band 0 above holds as well.
  if (std::isnan(self)) {
    // And a measurable server beside it decides the band.
    gateways[0].Servers.push_back(At("b", 48.8566f, 2.3522f));
    // The second server is about 877.5 km away, hence 800.
    EXPECT_EQ(CalcDistances(gateways, lat, lon).at("g"), 800);
  }
}

// Servers at 180 and 120 km share band 100 although the 250 km one stands between them in the
// input.
TEST(GroupServersByDistance, BandsKeepInputOrder) {
  const float lat = 0, lon = 10;
  std::vector<Server> servers{At("x", 0, lon + EastBy(180)), At("y", 0, lon + EastBy(250)),
                              At("z", 0, lon + EastBy(120))};
  auto got = GroupServersByDistance(servers, lat, lon);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[100].size(), 2u);
  EXPECT_EQ(got[100][0].Address, "x");
  EXPECT_EQ(got[100][1].Address, "z");
  ASSERT_EQ(got[200].size(), 1u);
  EXPECT_EQ(got[200][0].Address, "y");
  EXPECT_EQ(got.begin()->first, 100);

  EXPECT_TRUE(GroupServersByDistance({}, lat, lon).empty());
}

TEST(GroupServersByDistance, UnlocatedServersAreMeasuredAtZeroZero) {
  // From the antipode of (0, 0) the unlocated server is half the world away.
  auto got = GroupServersByDistance({At("a", 0, 0)}, 0, 180);
  // About 20015.1 km truncates to band 20000; the server is kept here, whereas CalcDistances would
  // skip it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, 20000);
}

}  // namespace
}  // namespace core::data
