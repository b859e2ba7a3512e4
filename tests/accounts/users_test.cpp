/*
 * Exercises account creation, look-ups and updates against a test database, along with the helpers
 * for tokens, names, addresses and password hashes. The creation tables send requests through
 * createUser and compare error texts, which fixes both the wording and the order of the checks.
 * The fixture supplies the services, a low-cost hasher and a fake MX resolver that records the
 * domains it was asked about. Where duplicates are tested through insertUser, the checks in
 * createUser are bypassed and the database's unique keys have to refuse them.
 */
#include "accounts/users.h"

#include <gtest/gtest.h>

#include <thread>

#include "accounts/account_fixture.h"
#include "accounts/ingest_tokens.h"

namespace tunelark::accounts {
namespace {

using testing::AccountTest;

TEST(GenerateTokenTest, LettersOnlyOfTheRequestedLength) {
  EXPECT_EQ(generateToken(0), "");
  std::string token = generateToken(32);
  ASSERT_EQ(token.size(), 32u);
  for (char c : token) EXPECT_NE(kTokenAlphabet.find(c), std::string_view::npos) << c;
  // With letters drawn evenly from 52, two equal tokens have a chance of 1 in 52^32, so this does
  // not fail by accident.
  EXPECT_NE(generateToken(32), token);
}

TEST(GenerateTokenTest, EveryLetterTurnsUp) {
  // 52 * 400 letters: a letter the generator could never draw would be missing here.
  std::string many = generateToken(52 * 400);
  // Each letter is expected about 400 times. With even draws, the chance of missing a given one is
  // around e^-400.
  for (char c : kTokenAlphabet) EXPECT_NE(many.find(c), std::string::npos) << c;
}

// Letters, digits, underscore and dot pass, up to 64 characters. The accented letter is two bytes
// of UTF-8 and is refused, as are space, hyphen and "@".
TEST(UsernameTest, ValidityRules) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"alice", true},
      {"Alice_92.x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"with space", false},
      {"hy-phen", false},
      {"caf\xc3\xa9", false},
      {"a@b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUsernameValid(c.name), c.valid) << c.name;
}

TEST(EmailTest, PatternThenMxRecord) {
  testing::FakeMxResolver mx;
  // The only domains with an MX record here, so nomx.example passes the pattern and fails at the
  // resolver.
  mx.mailDomains = {"example.com", "localhost"};
  struct Case {
    std::string email;
    bool valid;
  } cases[] = {
      {"a.b+c@example.com", true}, {"x@localhost", true},  // a single label passes the pattern
      {"x@nomx.example", false},   {"no-at-sign", false},     {"two@@example.com", false},
      {"x@-example.com", false},   {"x@example-.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isEmailValid(c.email, mx), c.valid) << c.email;
  // The resolver is asked only for addresses that pass the pattern, with the domain alone.
  EXPECT_EQ(mx.asked, (std::vector<std::string>{"example.com", "localhost", "nomx.example"}));
}

TEST_F(AccountTest, WithoutTheMxCheckOnlyThePatternDecides) {
  // Set before the requests are made, as createUser takes the setting from services.
  services->mxCheck = MxCheck::kOff;
  struct Case {
    std::string username, email, error;
  } cases[] = {
      {"offline1", "someone@nomx.example", ""},
      {"offline2", "no-at-sign", "Invalid email address"},
      {"offline3", "x@-example.com", "Invalid email address"},
  };
  for (const auto& c : cases) {
    http::RequestRequest request;
    request.Username = c.username;
    request.Email = c.email;
    request.Password = "password1";
    Status created = createUser(*services, request, kAddress);
    // Success is turned into an empty text, so one comparison covers accepted and refused
    // addresses.
    EXPECT_EQ(created.ok() ? "" : created.error().message, c.error) << c.email;
  }
  EXPECT_TRUE(mx.asked.empty());
}

// Several rows have more than one thing wrong, to show which is reported. The first lacks a name
// and has a short password, and the password is named. "TAKEN" collides with "taken", so names are
// compared without regard to case.
TEST_F(AccountTest, CreateUserChecksInOrderWithTheseTexts) {
  makeUser("taken", "taken@example.com");
  struct Case {
    std::string username, email, password, error;
  } cases[] = {
      {"", "", "12345", "Password must be at least 8 characters"},
      {"bob", "", "1234567", "Password must be at least 8 characters"},
      {"", "", "12345678", "A username is required"},
      {"bad name", "", "12345678", "Username contains invalid characters"},
      {std::string(65, 'b'), "", "12345678", "Username contains invalid characters"},
      {"bob", "bob@nomx.example", "12345678", "Invalid email address"},
      {"taken", "", "12345678", "Username or email already exists"},
      {"TAKEN", "", "12345678", "Username or email already exists"},
      {"bob", "taken@example.com", "12345678", "Username or email already exists"},
      // bcrypt would hash only what stands before a NUL.
      {"bob", "", std::string("pass\0word", 9), "Password contains an invalid character"},
      {"bob", "", std::string("\0secret12", 9), "Password contains an invalid character"},
      {"bob", "", std::string("password\0", 9), "Password contains an invalid character"},
  };
  // The passwords with a NUL are given with their length of nine, or the literal would end at the
  // zero. Nine bytes satisfy the length rule, so the character check decides.
  for (const auto& c : cases) {
    http::RequestRequest request;
    request.Username = c.username;
    request.Email = c.email;
    request.Password = c.password;
    Status created = createUser(*services, request, kAddress);
    ASSERT_FALSE(created.ok()) << c.username;
    EXPECT_EQ(created.error().message, c.error) << c.username << " " << c.password;
  }
  // Only the account made at the start exists, so no refused request left a row.
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM users"), 1);
}

TEST_F(AccountTest, NewAccountIsActiveWithTokenAndHash) {
  // Four two-byte characters are eight bytes: long enough.
  User user = makeUser("alice", "alice@example.com", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(user.UUID.size(), 36u);
  // Index 14 is the first digit of the third group (8 digits, a dash, 4 digits, a dash), which
  // holds the UUID version.
  EXPECT_EQ(user.UUID[14], '1');  // the database's time-based UUID()
  EXPECT_EQ(user.Email, "alice@example.com");
  // The prefix names the bcrypt variant and cost 4. With 7 characters of prefix, 22 of salt and 31
  // of hash the text is 60 long.
  EXPECT_TRUE(user.Password.starts_with("$2a$04$")) << user.Password;
  EXPECT_EQ(user.Password.size(), 60u);
  EXPECT_EQ(user.Token.size(), 32u);
  EXPECT_EQ(user.Timezone, "Etc/UTC");
  EXPECT_FALSE(user.Admin || user.Mod || user.Verified);
  EXPECT_EQ(user.CreatedAt, user.ModifiedAt);
  EXPECT_EQ(addressText(user.CreatedIp), "127.0.0.1");
  EXPECT_TRUE(*hasher.isValidPassword("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", user.Password));
  EXPECT_FALSE(*hasher.isValidPassword("wrong", user.Password));

  EXPECT_EQ(getUserByUUID(db(), user.UUID)->Username, "alice");
  EXPECT_EQ(getUserByEmail(db(), "alice@example.com")->UUID, user.UUID);
}

TEST_F(AccountTest, AccountWithoutEmailAndNullAddress) {
  http::RequestRequest request;
  request.Username = "noaddress";
  request.Password = "password1";
  ASSERT_TRUE(createUser(*services, request, std::nullopt).ok());
  auto user = getUserByUsername(db(), "noaddress");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->Email, "");
  // A missing client address reads back as an empty string, not as some placeholder address.
  EXPECT_EQ(user->CreatedIp, "");
  // An empty email skips validation altogether, so no domain is looked up.
  EXPECT_TRUE(mx.asked.empty());
  // Any number of accounts may have no address.
  request.Username = "noaddress2";
  EXPECT_TRUE(createUser(*services, request, std::nullopt).ok());
}

TEST_F(AccountTest, LookUpsRefuseMissingAndInactiveAccounts) {
  User user = makeUser("carol", "carol@example.com");
  setColumn(user, "active", 0);
  // Each look-up has its own error text. The first and last rows show that an inactive account and
  // an unknown UUID get the same one.
  struct Case {
    Result<User> found;
    const char* error;
  } cases[] = {
      {getUserByUUID(db(), user.UUID), "Invalid JWT Token"},
      {getUserByUsername(db(), "carol"), "Invalid Username"},
      {getUserByEmail(db(), "carol@example.com"), "Invalid Email"},
      {getUserByUUID(db(), "4d2a1c36-0000-4000-8000-000000000000"), "Invalid JWT Token"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.found.ok()) << c.error;
    EXPECT_EQ(c.found.error().message, c.error);
  }
  // The inactive account still holds its name.
  http::RequestRequest request;
  request.Username = "carol";
  request.Password = "password1";
  EXPECT_EQ(createUser(*services, request, kAddress).error().message,
            "Username or email already exists");
}

TEST_F(AccountTest, DuplicatePastTheCountsIsRefusedByTheUniqueKey) {
  makeUser("dave", "dave@example.com");
  // The hash is a made-up text, which is enough because it is only stored and never compared with
  // a password.
  Status sameName = insertUser(db(), "dave", "", "$2a$04$hash", kAddress);
  Status sameEmail = insertUser(db(), "other", "dave@example.com", "$2a$04$hash", kAddress);
  ASSERT_FALSE(sameName.ok());
  ASSERT_FALSE(sameEmail.ok());
  // The key violation is reported in the same words as createUser's own check, so callers cannot
  // tell which of the two refused.
  EXPECT_EQ(sameName.error().message, "Username or email already exists");
  EXPECT_EQ(sameEmail.error().message, "Username or email already exists");
}

// Several threads may pass the duplicate check before any has inserted. The unique key then has to
// let exactly one through.
TEST_F(AccountTest, ConcurrentRegistrationsOfOneNameCreateOneAccount) {
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      http::RequestRequest request;
      request.Username = "race";
      request.Password = "password1";
      if (createUser(*services, request, kAddress).ok()) ++succeeded;
    });
  }
  // All threads must be finished before the counter and the table are read, and before the locals
  // they capture go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM users"), 1);
}

TEST_F(AccountTest, UpdateUserSetsOneColumnAndTheModification) {
  User user = makeUser("erin");
  // Moves the time back a day. Otherwise the update could fall within the same clock tick and the
  // times would compare equal.
  ASSERT_TRUE(db().query("UPDATE users SET modified_at = modified_at - INTERVAL 1 DAY").ok());
  // Read again because user still holds the modification time from before the statement above.
  User before = *getUserByUUID(db(), user.UUID);
  std::string v6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\1", 16);
  ASSERT_TRUE(user.updateUser(db(), UserField::kTimezone, "Europe/Berlin", v6).ok());
  User changed = *getUserByUUID(db(), user.UUID);
  EXPECT_EQ(changed.Timezone, "Europe/Berlin");
  // The columns that were not named keep their values; the creation address below is another.
  EXPECT_EQ(changed.Token, user.Token);
  EXPECT_GT(changed.ModifiedAt, before.ModifiedAt);
  EXPECT_EQ(addressText(changed.ModifiedIP), "2001:db8::1");
  EXPECT_EQ(addressText(changed.CreatedIp), "127.0.0.1");
}

TEST(AddressTextTest, Forms) {
  EXPECT_EQ(addressText(""), "");
  EXPECT_EQ(addressText(std::string("\x0a\0\0\x01", 4)), "10.0.0.1");
  // An IPv4 address mapped into IPv6, ten zero bytes and then ff ff, is shown in plain IPv4 form.
  EXPECT_EQ(addressText(std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\0\0\x01", 16)), "10.0.0.1");
  // The groups are 2001, db8, 0, 1, 0, 0, 0, 1. The run of three zeros becomes "::" while the
  // single zero stays written out.
  EXPECT_EQ(addressText(std::string("\x20\x01\x0d\xb8\0\0\0\x01\0\0\0\0\0\0\0\x01", 16)),
            "2001:db8:0:1::1");
}

}  // namespace
}  // namespace tunelark::accounts

namespace tunelark::accounts {
namespace {

// A hasher that stopped at the NUL would take "pass\0word" for "pass" and accept it against that
// hash. Matching must therefore answer false without an error, while hashing such a password must
// fail.
TEST(PasswordHasherNulTest, NothingAfterANulIsEverHashedOrMatched) {
  PasswordHasher hasher(4, 1, 1);
  // What a hash of a password with a NUL amounted to: the hash of the part before it.
  auto ofEmpty = hasher.hashPassword("");
  auto ofPrefix = hasher.hashPassword("pass");
  ASSERT_TRUE(ofEmpty.ok() && ofPrefix.ok());
  struct Case {
    std::string password;
    std::string hash;
  } cases[] = {
      {std::string("\0anything", 9), *ofEmpty},
      {std::string("\0secret", 7), *ofEmpty},
      {std::string("pass\0word", 9), *ofPrefix},
  };
  for (const auto& c : cases) {
    auto matched = hasher.isValidPassword(c.password, c.hash);
    ASSERT_TRUE(matched.ok());
    EXPECT_FALSE(*matched) << c.password.size();
    EXPECT_FALSE(hasher.hashPassword(c.password).ok()) << c.password.size();
  }
}

TEST_F(AccountTest, ABlankEmailAddressNamesNoAccount) {
  User none = makeUser("noaddress");
  ASSERT_EQ(none.Email, "");
  // A comparison that pads with spaces treats "" and "   " as equal, so each blank would find the
  // account above if it reached the query unchecked.
  for (const char* blank : {"", " ", "   ", "\t"}) {
    auto found = getUserByEmail(db(), blank);
    ASSERT_FALSE(found.ok()) << "[" << blank << "]";
    EXPECT_EQ(found.error().message, "Invalid Email");
  }
}

}  // namespace
}  // namespace tunelark::accounts
