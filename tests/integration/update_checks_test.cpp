// Update checks against a loopback HTTPS update server with packages signed in the test: the
// offer and its notes, "Later", running clones, refused packages, the install and the relaunch.
// Dialogs are answered by the headless shell's dialog script.
#include "updater/update_checks.h"

#include "file_bytes.h"
#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "shell/headless_shell.h"
#include "update_release.h"
#include "util/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tarnwell::updater {
namespace {

using nlohmann::json;
using testing::read_file_bytes;

// The expected dialog texts below spell this version out, as in "you have 0.1.2.", so changing it
// here means changing those texts and the versions the tests compare with it.
constexpr const char* kRunning = "0.1.2";
constexpr const char* kOld = "#!/bin/sh\necho old\n";
// Differs from kOld so that reading the executable back tells whether an install took place.
constexpr const char* kNew = "#!/bin/sh\necho new\n";
constexpr const char* kOfferTitle = "A New Version of Tarnwell Is Available";

// The headless shell's loop on a thread of its own, with every record it writes.
class ShellLoop {
 public:
  // The thread starts in the body, not in the initializer list, because shell_ is built before
  // mutex_ and records_, and the record callback uses both from the loop's thread.
  explicit ShellLoop(const AppContext& context)
      : shell_(context, [this](const json& record) {
          std::lock_guard lock(mutex_);
          records_.push_back(record);
        }) {
    thread_ = std::thread([this] {
      // Blocks until the loop ends. Until then exit_code_ stays empty, which the tests read as
      // "not relaunched".
      int code = shell_.run([](const shell::RunEvent&) { return false; });
      std::lock_guard lock(mutex_);
      exit_code_ = code;
    });
  }
  ~ShellLoop() {
    // The exit request has to come before the join, which would otherwise wait forever on a loop
    // that is still running.
    shell_.request_exit(0);
    thread_.join();
  }

  shell::HeadlessShell& shell() { return shell_; }

  // The message dialogs shown so far, once everything queued before has reached the output.
  std::vector<json> messages() {
    // Runs before the lock is taken: settle() locks mutex_ itself, and the loop's thread needs it
    // to store the records being waited for.
    settle();
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& r : records_) {
      if (r.value("shell", "") == "message") out.push_back(r);
    }
    return out;
  }
  // The loop's exit code once it has ended by itself.
  std::optional<int> exit_code() {
    // After an exit request this waits until the loop's thread has stored the code, so a relaunch
    // cannot be missed by looking too early.
    settle();
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

 private:
  void settle() {
    // The queued closure shares ownership of the promise because settle() can return through the
    // exit_code_ branch while the closure is still queued. A reference to a local would then
    // dangle.
    auto done = std::make_shared<std::promise<void>>();
    auto reached = done->get_future();
    shell_.invoke_on_main([done] { done->set_value(); });
    // After an exit request the loop takes no more work; what was queued before it ran.
    while (reached.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      // Held just for this look at exit_code_ and released before the next 20 ms wait, so the
      // loop's thread can write records and its exit code in between.
      std::lock_guard lock(mutex_);
      if (exit_code_) return;
    }
  }

  shell::HeadlessShell shell_;
  std::mutex mutex_;
  std::vector<json> records_;
  std::optional<int> exit_code_;
  std::thread thread_;
};

// Fixture joining a signed release server, a temporary install directory, a running shell loop and
// the UpdateChecks under test. Member order matters: context_ must exist before loop_ is built
// from it, and checks_, declared last, is destroyed before the loop, engine and settings it was
// given. Tests drive checks_ and then judge the outcome from the recorded dialogs, the bytes of
// the executable and the loop's exit code.
class UpdateChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs with checks_ still
    // null.
    ASSERT_TRUE(release_.ok()) << "openssl s_server or minisign did not start";
    std::filesystem::create_directory(install_dir());
    // The temporary stream closes at the end of this statement, so the file exists with its full
    // content before its mode is set.
    std::ofstream(executable(), std::ios::binary) << kOld;
    ::chmod(executable().c_str(), 0755);
    context_.version = kRunning;
    checks_ = std::make_shared<UpdateChecks>(loop_.shell(), engine_, settings_, config());
  }

  // Returned by value, so a test can spoil one field of its own copy and build a separate
  // UpdateChecks from it.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = release_.endpoint();
    c.pubkey = release_.pubkey();
    c.running_version = kRunning;
    c.executable = executable();
    // Lets the client accept the loopback server's certificate. The "untrusted server certificate"
    // case clears this field and expects the check to fail.
    c.fetch.ca_file = release_.ca_file();
    return c;
  }
  std::string install_dir() const { return work_.file("app"); }
  std::string executable() const { return install_dir() + "/tarnwell"; }

  void publish(const std::string& version, std::optional<std::string> notes = std::nullopt) {
    release_.publish(release_.package(version, kNew, std::move(notes)));
  }
  // No clone is really started: an entry in the engine's table of running operations stands for
  // one, and checks_ sees it through the shared engine. The lock is needed because one test calls
  // this from a second thread during a download.
  void start_clone(const std::string& id) {
    std::lock_guard lock(engine_->running.mutex);
    engine_->running.operations[id] = RunningOperation{"claim:" + id, CancellationToken()};
  }
  void end_clone(const std::string& id) {
    std::lock_guard lock(engine_->running.mutex);
    engine_->running.operations.erase(id);
  }
  // Has to be called before the check, since the dialog is shown and answered while the check call
  // is still running.
  void answer(const std::string& button) { loop_.shell().dialogs().push(button); }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& m : loop_.messages()) out.push_back(m["title"]);
    return out;
  }
  // Looks at two separate signs: the old bytes are still on disk, and the loop has not ended, as
  // it would for a relaunch.
  void expect_not_installed() {
    EXPECT_EQ(read_file_bytes(executable()), kOld);
    EXPECT_EQ(loop_.exit_code(), std::nullopt) << "the application was relaunched";
  }

  testing::UpdateRelease release_;
  testing::TempDir work_;
  AppContext context_ = build_app_context({});
  ShellLoop loop_{context_};
  std::shared_ptr<CloneEngine> engine_ = std::make_shared<CloneEngine>();
  std::shared_ptr<SharedSettings> settings_ = std::make_shared<SharedSettings>(AppSettings{});
  std::shared_ptr<UpdateChecks> checks_;
};

TEST_F(UpdateChecksTest, NewerVersionIsOfferedWithItsNotes) {
  // Notes are trimmed at both ends but keep their inner blank lines. Notes that are empty or hold
  // just white space, including the no-break space and the em space, count as no notes, so the
  // message ends after "you have 0.1.2." with no trailing blank line.
  const struct {
    std::optional<std::string> notes;
    std::string suffix;
  } cases[] = {
      {"Faster exports.", "\n\nFaster exports."},
      {"\n  Faster exports.\n\nFixes a crash.  \n", "\n\nFaster exports.\n\nFixes a crash."},
      {std::nullopt, ""},
      {"", ""},
      {" \t\n\u00a0\u2003", ""},
  };
  int shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes.value_or("(no notes)"));
    publish("0.2.0", c.notes);
    checks_->check_for_updates_manually();
    auto messages = loop_.messages();
    // Records pile up over the rounds because the loop is shared, so round three expects exactly
    // three messages, and back() is the one this round added.
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(++shown));
    const json& offer = messages.back();
    EXPECT_EQ(offer["title"], kOfferTitle);
    EXPECT_EQ(offer["message"], "Tarnwell 0.2.0 is available \u2014 you have 0.1.2." + c.suffix);
    EXPECT_EQ(offer["level"], "info");
    EXPECT_EQ(offer["buttons"], json({"Install and Relaunch", "Later"}));
  }
  expect_not_installed();
}

TEST_F(UpdateChecksTest, NothingNewerIsUpToDate) {
  // Covers the equal version, a lower one, a pre-release, which semantic versioning orders below
  // its release (0.1.2-rc.1 < 0.1.2), and a lower version with build metadata.
  for (const char* version : {"0.1.2", "0.1.1", "0.1.2-rc.1", "0.0.9+build.7"}) {
    SCOPED_TRACE(version);
    publish(version);
    checks_->check_for_updates_manually();
    auto messages = loop_.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["title"], "You're Up to Date");
    EXPECT_EQ(messages.back()["message"], "Tarnwell 0.1.2 is the latest version.");
    EXPECT_EQ(messages.back()["buttons"], json({"OK"}));
    // An automatic check says nothing about it.
    checks_->automatic_check();
    EXPECT_EQ(loop_.messages().size(), messages.size());
  }
  expect_not_installed();
}

TEST_F(UpdateChecksTest, LaterSkipsThatVersionOnAutomaticChecksOnly) {
  publish("0.2.0");
  answer("Later");
  checks_->automatic_check();
  ASSERT_EQ(titles(), std::vector<std::string>{kOfferTitle});
  // The running count tells which checks spoke: one after the first offer, still one here, two
  // after the manual check, still two after the next automatic one, and three once 0.3.0 is out.
  checks_->automatic_check();
  EXPECT_EQ(titles().size(), 1u) << "a declined version was offered again automatically";

  checks_->check_for_updates_manually();
  EXPECT_EQ(titles().size(), 2u) << "a manual check offers a declined version again";
  checks_->automatic_check();
  EXPECT_EQ(titles().size(), 2u);

  // The refusal is tied to 0.2.0, so a later version is offered automatically again.
  publish("0.3.0");
  checks_->automatic_check();
  auto messages = loop_.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.back()["message"], "Tarnwell 0.3.0 is available \u2014 you have 0.1.2.");
  expect_not_installed();
}

TEST_F(UpdateChecksTest, AutomaticCheckWhileACloneRunsShowsNothing) {
  publish("0.2.0");
  start_clone("op-1");
  checks_->automatic_check();
  EXPECT_TRUE(loop_.messages().empty());
  end_clone("op-1");
  // Being held back must not count as being declined, or this check would stay silent too.
  checks_->automatic_check();
  EXPECT_EQ(titles(), std::vector<std::string>{kOfferTitle})
      << "the next automatic check offers what a running clone held back";
  expect_not_installed();
}

TEST_F(UpdateChecksTest, CheckForUpdatesOffStopsOnlyAutomaticChecks) {
  publish("0.2.0");
  AppSettings off;
  off.check_for_updates = false;
  // checks_ was built in SetUp with the same shared settings, so this passes only if the setting
  // is read at the time of the check.
  settings_->publish(off);
  checks_->automatic_check();
  EXPECT_TRUE(loop_.messages().empty());
  checks_->check_for_updates_manually();
  EXPECT_EQ(titles(), std::vector<std::string>{kOfferTitle});
}

TEST_F(UpdateChecksTest, InstallWhileACloneRunsIsRefusedAndNotDeclined) {
  publish("0.2.0");
  start_clone("op-1");
  answer("Install and Relaunch");
  // The manual check still makes the offer while a clone runs. The refusal comes after the button
  // is chosen, hence two messages.
  checks_->check_for_updates_manually();
  auto messages = loop_.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["answer"], "Install and Relaunch");
  EXPECT_EQ(messages[1]["title"], "A Clone Is Running");
  EXPECT_EQ(messages[1]["message"],
            "The update will be installed once no clone is running. Check for updates again when "
            "it has finished.");
  EXPECT_EQ(messages[1]["level"], "warning");
  expect_not_installed();

  end_clone("op-1");
  // With the clone gone the same version is offered again as the third message. Had the refusal
  // been stored like "Later", the count would stay at two.
  checks_->automatic_check();
  EXPECT_EQ(loop_.messages().size(), 3u) << "refusing the install declined the version";
}

TEST_F(UpdateChecksTest, RefusedPackagesInstallNothing) {
  const std::string good = kNew;
  const struct {
    const char* name;
    testing::ReleasePackage package;
    // Kept apart from the package so that the signature and the served bytes can disagree, as in
    // the first case.
    std::string served;  // what the server hands out as the package
    std::string reason;
  } cases[] = {
      {"tampered package", release_.package("0.2.0", good), "#!/bin/sh\necho evil\n",
       "file signature invalid"},
      {"another key", release_.package("0.2.0", good, std::nullopt, true), good, "key id mismatch"},
      {"edited trusted comment",
       [&] {
         auto p = release_.package("0.2.0", good);
         // If the comment's wording ever changes, find() returns npos and replace() throws, so the
         // case cannot go on with an unedited signature.
         auto at = p.minisig.find("trusted comment: version:0.2.0");
         p.minisig.replace(at, std::string("trusted comment: version:0.2.0").size(),
                           "trusted comment: version:0.9.0");
         return p;
       }(),
       good, "trusted comment signature invalid"},
      {"older package served as newer",
       release_.package("0.2.0", good, std::nullopt, false, "version:0.1.0"), good,
       "the package is not signed as version 0.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_.publish(c.package);
    // Follows publish() so that these bytes are what the server hands out, whatever was stored
    // there for the package.
    release_.put("releases/tarnwell-0.2.0", c.served);
    answer("Install and Relaunch");
    checks_->check_for_updates_manually();
    auto messages = loop_.messages();
    ASSERT_GE(messages.size(), 2u);
    // Messages add up over the cases, so the last two belong to this one: first the offer, since
    // the manifest itself is acceptable, then the failure found after accepting it.
    EXPECT_EQ(messages[messages.size() - 2]["title"], kOfferTitle);
    EXPECT_EQ(messages.back()["title"], "Couldn't Check for Updates");
    EXPECT_EQ(messages.back()["message"],
              "The update couldn't be installed: " + c.reason + "\n\nPlease try again later.");
    EXPECT_EQ(messages.back()["level"], "warning");
    expect_not_installed();
    // The one entry allowed is the executable itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir()), {}), 1)
        << "a temporary file was left behind";
  }
}

TEST_F(UpdateChecksTest, FailedChecksAreShownOnlyWhenManual) {
  // Each case spoils either the configuration or what the server returns. The text is matched by
  // its beginning because some messages go on with details that are not fixed here.
  const struct {
    const char* name;
    std::function<UpdaterConfig(UpdaterConfig)> configure;
    std::function<void()> serve;
    std::string starts_with;
    bool later = true;
  } cases[] = {
      {"invalid manifest", [](UpdaterConfig c) { return c; },
       [&] { release_.put("releases/update.json", "{\"version\": 2}"); },
       "invalid update manifest: \"version\" must be a text"},
      {"no manifest", [](UpdaterConfig c) { return c; },
       [&] { std::filesystem::remove(release_.path("releases/update.json")); },
       "invalid update manifest: "},
      {"untrusted server certificate",
       [](UpdaterConfig c) {
         c.fetch.ca_file.clear();
         return c;
       },
       [&] { publish("0.2.0"); }, "couldn't reach the update server: "},
      {"plain http endpoint",
       [](UpdaterConfig c) {
         c.endpoint.replace(0, 5, "http");
         return c;
       },
       [&] { publish("0.2.0"); }, "the update address must use https"},
      {"no endpoint",
       [](UpdaterConfig c) {
         c.endpoint.clear();
         return c;
       },
       [] {}, "This build of Tarnwell has no update address, so it cannot check for updates.",
       false},
      {"bad key",
       [](UpdaterConfig c) {
         c.pubkey = "not a key";
         return c;
       },
       [&] { publish("0.2.0"); }, "invalid public key"},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    // A fresh object per case, because the configuration is handed over at construction. In the
    // third case the count is two before and after the automatic check, then three after the
    // manual one.
    UpdateChecks checks(loop_.shell(), engine_, settings_, c.configure(config()));
    checks.automatic_check();
    EXPECT_EQ(loop_.messages().size(), shown);
    checks.check_for_updates_manually();
    auto messages = loop_.messages();
    ASSERT_EQ(messages.size(), ++shown);
    EXPECT_EQ(messages.back()["title"], "Couldn't Check for Updates");
    std::string text = messages.back()["message"];
    EXPECT_TRUE(text.starts_with(c.starts_with)) << text;
    // Only where a later check may do better does the message say to try later.
    EXPECT_EQ(text.ends_with("\n\nPlease try again later."), c.later) << text;
  }
  expect_not_installed();
}

TEST_F(UpdateChecksTest, WithoutAnAddressOnlyTheManualCheckSpeaks) {
  std::vector<std::string> lines;
  std::mutex mutex;
  // The sink refers to the local lines and mutex, so it must be replaced before this function
  // returns.
  log::install(log::Filter::defaults(), false, [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  UpdaterConfig without = config();
  without.endpoint.clear();
  UpdateChecks checks(loop_.shell(), engine_, settings_, without);
  checks.automatic_check();
  {
    // Scoped so that the mutex is free again before the manual check, whose log line takes it in
    // the sink on its way into lines.
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
  checks.check_for_updates_manually();
  // Placed ahead of the assertions because a failing ASSERT returns at once and would leave the
  // sink pointing at dead locals.
  log::init_from_env();
  EXPECT_EQ(titles(), std::vector<std::string>{"Couldn't Check for Updates"});
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("update check failed: no update address is configured"),
            std::string::npos);
}

TEST_F(UpdateChecksTest, GoodPackageReplacesTheExecutableAndRelaunches) {
  publish("0.2.0");
  answer("Install and Relaunch");
  checks_->check_for_updates_manually();
  EXPECT_EQ(read_file_bytes(executable()), kNew);
  struct stat st {};
  ASSERT_EQ(::stat(executable().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and set-id bits, so the new file
  // must have exactly the mode SetUp gave the old one.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(loop_.exit_code(), shell::kRestartCode);
  EXPECT_EQ(titles(), std::vector<std::string>{kOfferTitle});
}

TEST_F(UpdateChecksTest, CloneStartingDuringTheDownloadKeepsTheOldProgramRunning) {
  publish("0.2.0");
  // The package is served from a pipe: the download waits until the clone has started.
  const std::string served = release_.package_path("0.2.0");
  // mkfifo fails if the path already exists, so the regular file has to go first.
  std::filesystem::remove(served);
  ASSERT_EQ(::mkfifo(served.c_str(), 0644), 0);
  std::thread feeder([&] {
    std::ofstream pipe(served, std::ios::binary);  // opens once the server reads
    // By now the offer was accepted and the download has begun, so the clone appears after the
    // point where an install would be refused but before the relaunch. Closing the pipe at the end
    // of the lambda then lets the download finish.
    start_clone("op-1");
    pipe << kNew;
  });
  answer("Install and Relaunch");
  checks_->check_for_updates_manually();
  feeder.join();
  // The install itself went through. Just the relaunch was held back, as the empty exit code below
  // shows.
  EXPECT_EQ(read_file_bytes(executable()), kNew);
  auto messages = loop_.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["title"], "Update Installed");
  EXPECT_EQ(messages[1]["message"],
            "The update was installed and takes effect the next time Tarnwell starts. It was not "
            "relaunched because a clone is running.");
  EXPECT_EQ(messages[1]["level"], "info");
  EXPECT_EQ(loop_.exit_code(), std::nullopt);
}

TEST_F(UpdateChecksTest, ChecksDoNotOverlap) {
  publish("0.2.0");
  // The manifest is served from a pipe, so the first check stays in flight until it is fed.
  const std::string manifest = release_.path("releases/update.json");
  // Read before the file is removed: the same text is fed through the pipe and later stored again
  // as a regular file.
  std::string body = read_file_bytes(manifest);
  std::filesystem::remove(manifest);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
  std::promise<void> opened;
  std::promise<void> tried;
  std::thread first([&] { checks_->check_for_updates_manually(); });
  std::thread feeder([&] {
    std::ofstream pipe(manifest, std::ios::binary);
    // Opening the pipe for writing returns once the server has opened it for reading, so this
    // signals that the first check is waiting for its manifest.
    opened.set_value();
    tried.get_future().wait();
    pipe << body;
  });
  opened.get_future().wait();
  // Both calls must return without waiting for the first check. If they queued behind it, tried
  // would never be set and the test would hang.
  checks_->check_for_updates_manually();
  checks_->automatic_check();
  tried.set_value();
  feeder.join();
  first.join();
  EXPECT_EQ(titles(), std::vector<std::string>{kOfferTitle})
      << "a check started while another was in flight";

  // Once it has ended, the next check runs.
  std::filesystem::remove(manifest);
  // Stored as a regular file again, so this check gets its manifest without anyone feeding a pipe.
  release_.put("releases/update.json", body);
  checks_->check_for_updates_manually();
  EXPECT_EQ(titles().size(), 2u);
}

}  // namespace
}  // namespace tarnwell::updater
