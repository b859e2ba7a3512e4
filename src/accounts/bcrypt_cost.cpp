#include "accounts/bcrypt_cost.h"

#include <algorithm>
#include <cmath>

#include "accounts/password_hasher.h"
#include "base/clock.h"

namespace tunelark::accounts {

int chooseBcryptCost(std::chrono::duration<double> measured, std::chrono::duration<double> target) {
  if (measured.count() <= 0 || target.count() <= 0) return kLowestChosenCost;
  double steps = std::log2(target.count() / measured.count());
  double cost = std::round(kMeasuredCost + steps);
  return static_cast<int>(
      std::clamp(cost, static_cast<double>(kLowestChosenCost), static_cast<double>(kHighestCost)));
}

int measureBcryptCost(std::chrono::duration<double> target) {
  PasswordHasher hasher(kMeasuredCost, 1, 1);
  auto fastest = std::chrono::duration<double>::max();
  for (int run = 0; run < 3; ++run) {
    auto start = systemMonotonicTime();
    (void)hasher.hashPassword("a password of ordinary length");
    fastest = std::min<std::chrono::duration<double>>(fastest, systemMonotonicTime() - start);
  }
  return chooseBcryptCost(fastest, target);
}

}  // namespace tunelark::accounts
