#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "range/hub.h"
#include "range/store.h"

// The range's side of the targets' conversation: what each arriving message means, what is stored
// and answered, and what the pages see of it (tiles, lanes, results). The link thread calls
// onMessage; the web server's threads call the views; both may run at once.
namespace brevakt::range {

struct Limits {
  std::size_t maxBody = 4096;     // bytes of one message body
  std::size_t maxId = 64;         // bytes of a target or gun id
  std::size_t maxTargets = 1000;  // targets the range takes on
  // Reports one target may send for one shot second; more is a flood, not a shooter.
  int maxPerSecond = 20;
  // A target heard from less recently than this counts as offline (three heartbeats).
  std::chrono::seconds offlineAfter{95};
};

// Whether a score is an inner ten: the inner half of the ten ring (rifle tenths count inwards,
// pistol tenths outwards), and the rifle's centre zone.
bool innerTen(double score, const std::string& shotType);
// A score as it counts for totals: the decimal value of a hit, 0 for a miss (500, 1000).
double countedScore(double score);

class Range {
 public:
  using Publish = std::function<void(const std::string& topic, const std::string& payload)>;
  using Now = std::function<std::int64_t()>;  // Unix seconds

  Range(Store& store, Hub& hub, Publish publish, Limits limits = {}, Now now = nullptr);

  // One message from the broker; returns once it is stored and answered. False when it could not
  // be stored (the database failed): the message must stay with the broker and come again.
  bool onMessage(const std::string& topic, const std::string& payload);
  // Looks for targets gone quiet; their tiles turn offline. Called every few seconds.
  void sweep();

  // JSON views for the pages.
  std::string lanesJson();
  std::optional<std::string> laneJson(const std::string& id);
  std::string resultsJson(std::optional<std::int64_t> matchId);
  std::string changesJson();

  // The officer's actions; each is logged and shown. Errors are for the officer's screen.
  common::Result<void> nameShooter(const std::string& target, const std::string& shooter);
  common::Result<void> startSighters(const std::string& target);
  common::Result<void> joinMatch(const std::string& target, std::int64_t matchId);
  common::Result<std::int64_t> startMatch(const std::string& name, int shots, int series);
  common::Result<void> endMatch(std::int64_t matchId);
  common::Result<void> endPhase(const std::string& target);

 private:
  struct Lane {
    TargetRow row;
    int count = 0;
    double total = 0;
    int innerTens = 0;
    std::vector<ShotRow> recent;  // the last few of the current phase
    bool shownOnline = false;
  };
  bool onRegister(const std::string& id, const std::string& payload);
  bool onHeartbeat(const std::string& id, const std::string& payload);
  bool onScore(const std::string& id, const std::string& payload);
  bool onStatus(const std::string& id, const std::string& payload);
  bool admit(const std::string& id, const std::string& what);
  // A message the database did not take (false: it stays with the broker), and one it took.
  bool notStored(const char* what, const std::string& id, const common::Error& error);
  void storeWorks();
  Lane& lane(const std::string& id);  // lock_ held
  void reload(const TargetRow& row);  // lock_ held: the phase's sums from the store
  common::Result<void> changePhase(const std::string& target, const char* phase,
                                   std::int64_t matchId, const std::string& what);
  std::string tileJson(const Lane& l) const;
  bool online(const Lane& l) const;
  void showTile(const std::string& id);

  Store& store_;
  Hub& hub_;
  Publish publish_;
  Limits limits_;
  Now now_;

  std::atomic<bool> storeFailing_{false};
  std::mutex lock_;
  std::map<std::string, Lane> lanes_;
  // Reports per target in its current shot second, against floods.
  std::map<std::string, std::pair<std::int64_t, int>> perSecond_;
};

}  // namespace brevakt::range
