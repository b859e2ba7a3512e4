// A lock shared by every process on one database, also across the nodes of a Galera cluster,
// where GET_LOCK is local to the node that ran it. The lock is a row of `cluster_locks`
// taken by one conditional update: on one server the row lock orders two takers, on Galera
// the second commit fails certification (or the node re-runs it and finds the row taken).
//
// Unlike a named lock, the row does not go away with a session that dies, so a hold has an
// expiry on the database's clock: a keeper thread renews it while the lock is held, and a
// process that died leaves the lock free after at most one hold.
//
// One ClusterLock per acquisition; not safe for concurrent use. The keeper uses pooled
// connections of its own.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/result.h"
#include "store/database.h"

namespace tunelark::store {

// A name for this process in the rows it takes: the host name and the process id, with a
// random part so that a restarted process with a reused id is not taken for its predecessor.
std::string instanceName();

// Creates `cluster_locks` when missing. It is needed before the migrations run, so it is not
// one of them.
Status createClusterLockTable(Session& session);

class ClusterLock {
 public:
  ClusterLock(Database& db, std::string name, std::string holder,
              std::chrono::seconds hold = std::chrono::seconds(30));
  ClusterLock(const ClusterLock&) = delete;
  ClusterLock& operator=(const ClusterLock&) = delete;
  // Releases a held lock.
  ~ClusterLock();

  // Waits up to `wait` for the lock. Returns an error when it stays taken that long
  // ("can't acquire lock <name> within <n> seconds") or when the database fails otherwise.
  Status acquire(std::chrono::seconds wait);

 private:
  Result<bool> tryTake();

  Database& db_;
  std::string name_;
  std::string holder_;
  std::chrono::seconds hold_;
  std::jthread keeper_;
};

}  // namespace tunelark::store
