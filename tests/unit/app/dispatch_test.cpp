/*
 * Checks the way from a shell call to its answer: reading arguments, finding the command by name,
 * running it and replying. The argument tests build a call and read it through CommandArgs without
 * running a command, while the dispatcher test sends calls through the real table. Answers arrive
 * in callbacks that write to the test's local variables, so those variables must outlive the
 * calls.
 */
#include "app/dispatch.h"

#include "shell/headless_shell.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace tarnwell {
namespace {

struct Answer {
  bool ok = false;
  nlohmann::json value;
};

// The callback keeps a reference to out, so the Answer must be declared before the call. A call
// dropped without an answer is rejected, which can still write to out while the test's variables
// are being destroyed.
shell::Call make_call(std::string command, nlohmann::json args, Answer& out) {
  return shell::Call{std::move(command), std::move(args), false, "main",
                     shell::Responder([&out](bool ok, nlohmann::json value) {
                       out.ok = ok;
                       out.value = std::move(value);
                     })};
}

struct ArgCase {
  const char* name;
  nlohmann::json args;
  bool bytes;
  const char* expected;
};

TEST(CommandArgs, RejectsWithTheShellTextsAndNeverTheValue) {
  const ArgCase cases[] = {
      {"missing key", nlohmann::json::object(), false,
       "command list_databases missing required key profileId"},
      {"arguments not an object", nlohmann::json::array({"x"}), false,
       "command list_databases missing required key profileId"},
      {"number for text",
       {{"profileId", 4242}},
       false,
       "invalid args `profileId` for command `list_databases`: invalid type: integer, expected a "
       "string"},
      {"null for text",
       {{"profileId", nullptr}},
       false,
       "invalid args `profileId` for command `list_databases`: invalid type: null, expected a "
       "string"},
      {"bytes payload", nlohmann::json::object(), true,
       "command list_databases expected a value for key profileId but the IPC call used a bytes "
       "payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    shell::Call call = make_call("list_databases", c.args, answer);
    // make_call passes false for this flag, so the bytes case has to set it afterwards.
    call.bytes_payload = c.bytes;
    AppContext context = build_app_context({});
    shell::HeadlessShell headless(context, [](const nlohmann::json&) {});
    CommandContext ctx{call, headless, nullptr};
    CommandArgs args(ctx);
    // required() returns even when the key cannot be read, so the failure shows in ok() and
    // rejection(), not in the returned value.
    std::string id = args.required<std::string>("profileId", decode_string);
    ASSERT_FALSE(args.ok());
    Reply reply = args.rejection();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.expected);
    // Matters for the case that passes 4242: the message may name the type it found but must not
    // repeat the number.
    EXPECT_EQ(reply.value.dump().find("4242"), std::string::npos);
  }
}

TEST(CommandArgs, OptionalKeysMayBeAbsentOrNull) {
  Answer answer;
  // One key is null, one is given and "search" is left out; the first two reads must give nothing
  // without making ok() false.
  shell::Call call = make_call("list_history", {{"limit", nullptr}, {"status", "failed"}}, answer);
  AppContext context = build_app_context({});
  shell::HeadlessShell headless(context, [](const nlohmann::json&) {});
  CommandContext ctx{call, headless, nullptr};
  CommandArgs args(ctx);
  EXPECT_EQ(args.optional<std::uint32_t>("limit", decode_u32), std::nullopt);
  EXPECT_EQ(args.optional<std::string>("search", decode_string), std::nullopt);
  EXPECT_EQ(args.optional<std::string>("status", decode_string), "failed");
  EXPECT_TRUE(args.ok());
}

TEST(CommandArgs, QuotedValuesLeaveTheReadersMessage) {
  EXPECT_EQ(without_values("invalid value: integer `-1`, expected u32"),
            "invalid value: integer, expected u32");
  EXPECT_EQ(without_values("invalid type: boolean `true`, expected a string"),
            "invalid type: boolean, expected a string");
  // Only the value that was received is removed. The quoted names after "expected" are the
  // permitted choices and stay.
  EXPECT_EQ(without_values("unknown variant `hunter22`, expected one of `keep`, `set`"),
            "unknown variant, expected one of `keep`, `set`");
  // A quoted field name is not a value, so this message stays whole.
  EXPECT_EQ(without_values("missing field `host`"), "missing field `host`");
}

TEST(CommandArgs, UnsignedLimitsAreChecked) {
  EXPECT_FALSE(decode_u32(nlohmann::json(-1)));
  // 4294967296 is 2^32, one more than 32 bits can hold, and a plain cast would turn it into 0. The
  // largest value that fits, 4294967295, is accepted below.
  EXPECT_FALSE(decode_u32(nlohmann::json(4294967296ull)));
  EXPECT_FALSE(decode_u32(nlohmann::json(1.5)));
  EXPECT_EQ(*decode_u32(nlohmann::json(4294967295ull)), 4294967295u);
}

TEST(CommandTable, HoldsExactlyTheApplicationsNames) {
  CommandTable table = default_command_table();
  // The exact count catches a command that was added or dropped; the names that follow are only a
  // sample.
  EXPECT_EQ(table.size(), 32u);
  for (const char* name : {"app_info", "inspect_destination_database", "confirm_quit",
                           "list_trusted_host_keys", "update_settings"}) {
    EXPECT_NE(table.find(name), nullptr) << name;
  }
  // Near misses in case, trailing space and length show that a name must match as a whole.
  for (const char* name : {"App_Info", "app_info ", "app_infos", "", "plugin:dialog|open"}) {
    EXPECT_EQ(table.find(name), nullptr) << name;
  }
}

TEST(Dispatcher, AnswersEachCallOnceFromItsOwnTask) {
  AppContext context = build_app_context({});
  shell::HeadlessShell headless(context, [](const nlohmann::json&) {});
  StateRegistry states;
  Dispatcher dispatch(default_command_table(), headless, states);

  // The answer may come from another thread, so this mutex guards both the counter and the error.
  std::mutex mutex;
  std::condition_variable done;
  int answers = 0;
  nlohmann::json error;
  shell::Responder responder([&](bool ok, nlohmann::json value) {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(ok);
    error = std::move(value);
    ++answers;
    done.notify_all();
  });
  // An unknown name is refused through the return value. If it also called the responder, the wait
  // below could end early with the wrong error.
  EXPECT_FALSE(dispatch(shell::Call{"START_CLONE", {}, false, "main", responder}));
  // Without arguments the command fails on its first missing key, so no clone is started.
  EXPECT_TRUE(dispatch(shell::Call{"start_clone", {}, false, "main", responder}));
  std::unique_lock lock(mutex);
  // The condition also covers an answer that arrived before the wait began.
  done.wait(lock, [&] { return answers > 0; });
  EXPECT_EQ(error, "command start_clone missing required key planId");
}

TEST(Responder, AnUnansweredCallIsRejectedWhenDropped) {
  Answer answer;
  {
    shell::Responder responder([&](bool ok, nlohmann::json value) {
      answer.ok = ok;
      answer.value = std::move(value);
    });
  }
  EXPECT_FALSE(answer.ok);
  // ok is false from the start, so it is this text that proves the callback ran.
  EXPECT_EQ(answer.value, "the command ended without an answer");
}

}  // namespace
}  // namespace tarnwell
