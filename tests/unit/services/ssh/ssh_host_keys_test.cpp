/*
 * Checks how a server's host key is judged against a known_hosts file and the application's own
 * table of trusted keys. The first tests call the file reader alone and look at the kind of match
 * and the line it reports. The fixture tests then combine both sources. There a key must first be
 * remembered as presented, and is then trusted by its fingerprint, which moves it into the table
 * that later checks, listing and removal work on.
 */
#include "services/ssh/known_hosts.h"
#include "services/ssh/ssh_manager.h"
#include "storage/sqlite.h"

#include "ssh_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnwell {
namespace {

// A public-key blob of the given type: its name, then a body that tells keys apart.
std::string blob(std::string_view type, char fill) {
  std::string out;
  // Writes a four-byte big-endian length and then the bytes, the string form of SSH key blobs. The
  // 11 bytes of "ssh-ed25519" are preceded by 00 00 00 0B.
  auto put = [&](std::string_view bytes) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(bytes.size() >> shift));
    out.append(bytes);
  };
  put(type);
  put(std::string(32, fill));
  return out;
}

// Builds one known_hosts line without a newline. The type field is read back from the blob, so it
// agrees with the encoded key.
std::string entry(std::string_view hosts, std::string_view key_blob) {
  return std::string(hosts) + " " + key_blob_type(key_blob) + " " + base64_encode(key_blob);
}

// kKey is the key looked up in the file tests. kOther has the same type and so conflicts with it,
// while kRsa has another type and is ignored.
const std::string kKey = blob("ssh-ed25519", 'a');
const std::string kOther = blob("ssh-ed25519", 'b');
const std::string kRsa = blob("ssh-rsa", 'c');

// The expected line is 0 for a key that is held or not listed. Only a conflicting or revoked key
// points at a line.
struct KnownHostsCase {
  const char* name;
  std::string file;
  std::string host;
  std::uint16_t port;
  KnownHostsMatch::Kind kind;
  int line;
};

TEST(KnownHosts, WhatTheFileRecordsForAHost) {
  using Kind = KnownHostsMatch::Kind;
  const KnownHostsCase cases[] = {
      {"plain host on port 22", entry("db.example", kKey), "db.example", 22, Kind::holds, 0},
      {"one of several hosts", entry("a.example,db.example", kKey), "db.example", 22, Kind::holds,
       0},
      {"bracketed port", entry("[db.example]:2222", kKey), "db.example", 2222, Kind::holds, 0},
      {"plain host does not cover another port", entry("db.example", kKey), "db.example", 2222,
       Kind::none, 0},
      {"bracketed 22 does not match port 22", entry("[db.example]:22", kKey), "db.example", 22,
       Kind::none, 0},
      {"host case matters", entry("db.example", kKey), "DB.example", 22, Kind::none, 0},
      {"another key type is ignored", entry("db.example", kRsa), "db.example", 22, Kind::none, 0},
      {"comments are not counted", "# a\n# b\n# c\n" + entry("db.example", kOther), "db.example",
       22, Kind::other, 1},
      {"empty lines are counted", "\n" + entry("db.example", kOther), "db.example", 22, Kind::other,
       2},
      {"another key wins over a matching line",
       entry("db.example", kKey) + "\n" + entry("db.example", kOther), "db.example", 22,
       Kind::other, 2},
      {"wildcards do not match plain entries", entry("*.example", kOther), "db.example", 22,
       Kind::none, 0},
      {"marker lines do not match", "@cert-authority " + entry("db.example", kOther), "db.example",
       22, Kind::none, 0},
      {"a revoked key", "@revoked " + entry("db.example", kKey), "db.example", 22, Kind::revoked,
       1},
      {"a revoked key under a pattern wins over a holding line",
       entry("db.example", kKey) + "\n@revoked * " + key_blob_type(kKey) + " " +
           base64_encode(kKey),
       "db.example", 22, Kind::revoked, 2},
      {"another revoked key changes nothing",
       "@revoked * " + key_blob_type(kOther) + " " + base64_encode(kOther), "db.example", 22,
       Kind::none, 0},
      {"too few fields", "db.example ssh-ed25519", "db.example", 22, Kind::none, 0},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream truncates the previous case's file and is closed at the end of the
    // statement, so the text is on disk before the check reads it.
    std::ofstream(dir.file("known_hosts")) << c.file << "\n";
    auto match = check_known_hosts(dir.file("known_hosts"), c.host, c.port, kKey);
    ASSERT_TRUE(match) << match.error().message;
    EXPECT_EQ(match->kind, c.kind);
    EXPECT_EQ(match->line, c.line);
  }
}

// The unreadable list uses the same numbering as line, in which comments do not count.
struct DamagedFileCase {
  const char* name;
  std::string file;
  KnownHostsMatch::Kind kind;
  int line;
  std::vector<int> unreadable;
};

// A damaged line costs only itself: the revoked key stays revoked whatever surrounds it.
TEST(KnownHosts, DamagedLinesAreSkippedAndRevocationsStillApply) {
  using Kind = KnownHostsMatch::Kind;
  const std::string revoked =
      "@revoked db.example " + key_blob_type(kKey) + " " + base64_encode(kKey);
  // A line is listed as unreadable when it names the host but its key does not decode, or when
  // fields are missing. The bad key of other.example is not listed, because that host is not the
  // one asked for.
  const DamagedFileCase cases[] = {
      {"a Latin-1 comment",
       "# caf\xe9 \xff\n" + entry("db.example", kKey) + "\n" + revoked,
       Kind::revoked,
       2,
       {}},
      {"a Latin-1 trailing comment",
       entry("db.example", kKey) + " caf\xe9\n" + revoked,
       Kind::revoked,
       2,
       {}},
      {"a malformed key for the host",
       "db.example ssh-ed25519 not*base64\n" + revoked,
       Kind::revoked,
       2,
       {1}},
      {"two blanks after the marker",
       "@revoked  db.example  " + key_blob_type(kKey) + "  " + base64_encode(kKey),
       Kind::revoked,
       1,
       {}},
      {"tabs between fields",
       "@revoked\tdb.example\t" + key_blob_type(kKey) + "\t" + base64_encode(kKey),
       Kind::revoked,
       1,
       {}},
      {"a truncated line", "db.example\n" + entry("db.example", kKey), Kind::holds, 0, {1}},
      {"an undecodable key on another host's line is not read",
       "other.example ssh-ed25519 not*base64\n" + entry("db.example", kKey),
       Kind::holds,
       0,
       {}},
      {"a malformed line does not hide another key",
       "db.example ssh-ed25519 AAAA\xff\xfe\n" + entry("db.example", kOther),
       Kind::other,
       2,
       {1}},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir.file("known_hosts"), std::ios::binary) << c.file << "\n";
    auto match = check_known_hosts(dir.file("known_hosts"), "db.example", 22, kKey);
    ASSERT_TRUE(match) << match.error().message;
    EXPECT_EQ(match->kind, c.kind);
    EXPECT_EQ(match->line, c.line);
    EXPECT_EQ(match->unreadable_lines, c.unreadable);
  }
}

TEST(KnownHosts, AMissingFileListsNothingAndAFolderCannotBeRead) {
  testing::TempDir dir;
  // A missing file is a successful answer with no record, while a path that exists but cannot be
  // read as a file is an error.
  auto missing = check_known_hosts(dir.file("absent"), "db.example", 22, kKey);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, KnownHostsMatch::Kind::none);
  EXPECT_FALSE(check_known_hosts(dir.path(), "db.example", 22, kKey));
}

TEST(KnownHosts, Base64RoundTrip) {
  // Lengths 1 to 4 cover two padding characters, one, none, and the start of a second group. Three
  // characters without padding are refused below.
  for (std::string text : {"a", "ab", "abc", "abcd"}) {
    auto back = base64_decode(base64_encode(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
  EXPECT_FALSE(base64_decode("abc"));
}

class HostKeyCheck : public testing::HostKeyStoreTest {
 protected:
  // Goes through both steps a real trust needs, since trust_host_key accepts only a remembered
  // key. A failed assertion here leaves the helper but not the calling test.
  void trust(const std::string& key_blob, const std::string& host = "db.example",
             std::uint16_t port = 2222) {
    PresentedHostKey key = presented_key_from_blob(host, port, key_blob);
    manager_->remember_presented(key);
    auto trusted = trust_host_key(*manager_, host, port, key.fingerprint);
    ASSERT_TRUE(trusted) << trusted.error().message;
  }
  void known_hosts(const std::string& text) { write_known_hosts(text); }
};

TEST_F(HostKeyCheck, VerdictsFromTheTableAndTheFile) {
  using Form = HostKeyVerdict::Form;
  auto verdict = check_host_key(*manager_, "db.example", 2222, kKey);
  EXPECT_EQ(verdict.form, Form::unknown);
  EXPECT_EQ(verdict.key.algorithm, "ssh-ed25519");
  EXPECT_EQ(verdict.key.public_key, "ssh-ed25519 " + base64_encode(kKey));
  EXPECT_EQ(verdict.key.fingerprint.rfind("SHA256:", 0), 0u);
  // The base64 of a 32-byte digest would end in one '=', which the fingerprint leaves off.
  EXPECT_EQ(verdict.key.fingerprint.find('='), std::string::npos);

  trust(kKey);
  // The table ignores the case of the host, unlike the file lookup tested above.
  verdict = check_host_key(*manager_, "DB.Example", 2222, kKey);
  EXPECT_EQ(verdict.form, Form::trusted);
  EXPECT_EQ(verdict.source, "app");
  // Another key type of the same host is not covered by the trusted ed25519 key.
  EXPECT_EQ(check_host_key(*manager_, "db.example", 2222, kRsa).form, Form::unknown);

  auto changed = check_host_key(*manager_, "db.example", 2222, kOther);
  EXPECT_EQ(changed.form, Form::mismatch);
  EXPECT_EQ(changed.recorded_in, "keys trusted in Tarnwell");

  // Both sources now hold the key, and the file is the one named.
  known_hosts(entry("[db.example]:2222", kKey) + "\n");
  verdict = check_host_key(*manager_, "db.example", 2222, kKey);
  EXPECT_EQ(verdict.form, Form::trusted);
  EXPECT_EQ(verdict.source, "known_hosts");

  known_hosts("# comment\n" + entry("[db.example]:2222", kOther) + "\n");
  verdict = check_host_key(*manager_, "db.example", 2222, kKey);
  EXPECT_EQ(verdict.form, Form::mismatch);
  EXPECT_EQ(verdict.recorded_in, dir_.file("known_hosts") + " (line 1)");

  known_hosts("@revoked [db.example]:2222 ssh-ed25519 " + base64_encode(kKey) + "\n");
  verdict = check_host_key(*manager_, "db.example", 2222, kKey);
  EXPECT_EQ(verdict.form, Form::revoked);

  // An entry that cannot be decoded decides nothing, so the verdict falls back to the table.
  known_hosts("[db.example]:2222 ssh-ed25519 ***\n");
  verdict = check_host_key(*manager_, "db.example", 2222, kKey);
  EXPECT_EQ(verdict.form, Form::trusted);
  EXPECT_EQ(verdict.source, "app");
}

TEST_F(HostKeyCheck, AnUnreadableTableRefusesTheKey) {
  {
    // The inner block destroys the statement and the locked connection before the check needs the
    // database.
    auto connection = db_->lock();
    auto drop = prepare(connection, "DROP TABLE ssh_known_hosts");
    ASSERT_TRUE(drop);
    ASSERT_TRUE(drop->execute());
  }
  auto verdict = check_host_key(*manager_, "db.example", 2222, kKey);
  // A failed lookup is a mismatch and not unknown, so it cannot pass for a host seen for the first
  // time.
  EXPECT_EQ(verdict.form, HostKeyVerdict::Form::mismatch);
  EXPECT_EQ(verdict.recorded_in, "verification error");
  EXPECT_EQ(verdict.key.public_key, "");
}

TEST_F(HostKeyCheck, TrustListAndRemove) {
  PresentedHostKey key = presented_key_from_blob("db.example", 2222, kKey);
  manager_->remember_presented(key);
  const std::string not_presented =
      "This host key was not presented by the server in a recent connection attempt. Connect "
      "again and review the fingerprint.";

  // Changes the last character whatever it was, so the fingerprint keeps its length but cannot
  // match.
  std::string off_by_one = key.fingerprint;
  off_by_one.back() = off_by_one.back() == 'A' ? 'B' : 'A';
  auto wrong = trust_host_key(*manager_, "db.example", 2222, off_by_one);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::validation);
  EXPECT_EQ(wrong.error().message, not_presented);
  // A wrong fingerprint leaves the presented key in place, so the right one can still be accepted.
  // A successful trust uses it up, which is why the repeat below fails.
  EXPECT_TRUE(manager_->presented("db.example", 2222));

  auto trusted = trust_host_key(*manager_, "DB.EXAMPLE", 2222, key.fingerprint);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(*trusted, key);
  auto again = trust_host_key(*manager_, "db.example", 2222, key.fingerprint);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, not_presented);

  PresentedHostKey rotated = presented_key_from_blob("db.example", 2222, kOther);
  manager_->remember_presented(rotated);
  auto second = trust_host_key(*manager_, "db.example", 2222, rotated.fingerprint);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::ssh_host_key_mismatch);
  EXPECT_EQ(second.error().message,
            "A different host key of this type is already trusted for this host. Remove it first "
            "if the key was legitimately rotated.");
  // The refusal also uses up the presented key, and the list below still holds just the first one.
  EXPECT_FALSE(manager_->presented("db.example", 2222));

  auto listed = list_trusted_host_keys(*db_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].host, "db.example");
  auto json = trusted_host_key_to_json((*listed)[0]);
  EXPECT_EQ(json.size(), 5u);
  EXPECT_FALSE(json.contains("publicKey"));
  EXPECT_EQ(json.begin().key(), "host");

  auto empty = remove_trusted_host_key(*db_, "db.example", 2222, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Fingerprint is required");
  // Removing a fingerprint that is not stored succeeds without deleting anything, so the list size
  // is what shows the effect.
  EXPECT_TRUE(remove_trusted_host_key(*db_, "db.example", 2222, "SHA256:nothing"));
  EXPECT_EQ(list_trusted_host_keys(*db_)->size(), 1u);
  EXPECT_TRUE(remove_trusted_host_key(*db_, "DB.example", 2222, key.fingerprint));
  EXPECT_TRUE(list_trusted_host_keys(*db_)->empty());
}

TEST_F(HostKeyCheck, ThePresentedMapKeepsTheLatestKeyPerLowerCasedHostAndPort) {
  // Both spellings lower-case to the same entry, so the second key replaces the first but keeps
  // its own spelling of the host.
  manager_->remember_presented(presented_key_from_blob("DB.example", 22, kKey));
  manager_->remember_presented(presented_key_from_blob("db.EXAMPLE", 22, kOther));
  auto latest = manager_->presented("db.example", 22);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->host, "db.EXAMPLE");
  // The fingerprint depends on the blob alone, so any host name serves to compute it.
  EXPECT_EQ(latest->fingerprint, presented_key_from_blob("x", 22, kOther).fingerprint);
  EXPECT_FALSE(manager_->presented("db.example", 2222));
}

}  // namespace
}  // namespace tarnwell
