/*
 * Covers the operation types as they cross the JSON boundary and the small rules that tie stages,
 * statuses and log levels together. Requests and filters are parsed from text by a shared helper
 * and then read by their own functions, which accept unknown keys but refuse wrong types. The
 * remaining tests pin the mapping from a stage to its status and the grouping of statuses.
 */
#include "models/operation.h"
#include "util/json.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// If the text does not parse, a failure is recorded and null is passed on, so the calling test
// continues without touching a missing value.
nlohmann::json parsed(const char* text) {
  auto value = parse_json_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.value_or(nullptr);
}

TEST(CloneRequestTest, WritesFiveKeysInOrderAndReadsThemBack) {
  const CloneRequest request{"s-id", "shop", "d-id", "shop_copy", true};
  // The exact text is compared, so the key order counts. Reading it back shows that the writer and
  // the reader agree on every key.
  auto text = request_to_json(request);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"sourceProfileId":"s-id","sourceDatabase":"shop",)"
                   R"("destinationProfileId":"d-id","destinationDatabase":"shop_copy",)"
                   R"("backupDestination":true})");
  auto back = clone_request_from_json(parsed(text->c_str()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, request);
}

// An unknown key is ignored and a missing backupDestination reads as false, but a required key may
// be neither missing nor null. Spaces around a name stay, since the reader does not trim.
TEST(CloneRequestTest, ReaderRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  for (const auto& c : {
           Case{R"({"sourceProfileId":"a","sourceDatabase":" b ","destinationProfileId":"c",)"
                R"("destinationDatabase":"d","extra":1})",
                nullptr},
           Case{R"({"sourceProfileId":"a","sourceDatabase":"b","destinationProfileId":"c"})",
                "missing field `destinationDatabase`"},
           Case{R"({"sourceProfileId":"a","sourceDatabase":"b","destinationProfileId":"c",)"
                R"("destinationDatabase":null})",
                "invalid type: null, expected a string"},
           Case{R"({"sourceProfileId":"a","sourceDatabase":"b","destinationProfileId":"c",)"
                R"("destinationDatabase":"d","backupDestination":"yes"})",
                "invalid type: string, expected a boolean"},
           Case{"[]", "invalid type: sequence, expected struct CloneRequest"},
       }) {
    auto request = clone_request_from_json(parsed(c.text));
    if (c.error) {
      ASSERT_FALSE(request.ok()) << c.text;
      EXPECT_EQ(request.error().message, c.error);
    } else {
      ASSERT_TRUE(request.ok()) << request.error().message;
      EXPECT_EQ(request->source_database, " b ") << "values are taken unchanged";
      EXPECT_FALSE(request->backup_destination);
    }
  }
}

TEST(HistoryFilterTest, KeysAreOptionalAndStatusMustNameAStatus) {
  // For each of the three keys, null means the same as leaving it out: no filter.
  auto empty = history_filter_from_json(parsed(R"({"status":null,"search":null,"limit":null})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->status || empty->search || empty->limit);
  auto full =
      history_filter_from_json(parsed(R"({"status":"interrupted","search":"x","limit":10000})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->status, OperationStatus::interrupted);
  EXPECT_EQ(full->search, "x");
  EXPECT_EQ(full->limit, 10000u);
  // Status names are matched in exact case, so "Failed" is refused; a negative limit and a number
  // as search text are refused too.
  for (const char* text : {R"({"status":"Failed"})", R"({"limit":-1})", R"({"search":3})"}) {
    EXPECT_FALSE(history_filter_from_json(parsed(text)).ok()) << text;
  }
}

TEST(OperationStageTest, EnteringAStageSetsItsStatus) {
  // Several stages share a status. Both verifying stages give verifying, so in the listed order
  // the status goes from verifying to importing and back to verifying; it does not identify the
  // stage on its own.
  const std::pair<OperationStage, OperationStatus> rule[] = {
      {OperationStage::connecting, OperationStatus::validating},
      {OperationStage::inspecting, OperationStatus::validating},
      {OperationStage::exporting, OperationStatus::exporting},
      {OperationStage::verifying_export, OperationStatus::verifying},
      {OperationStage::preparing_destination, OperationStatus::importing},
      {OperationStage::importing, OperationStatus::importing},
      {OperationStage::verifying_restore, OperationStatus::verifying},
  };
  for (auto [stage, status] : rule) EXPECT_EQ(status_for_stage(stage), status) << stage_text(stage);
}

TEST(OperationStatusTest, TextsNamesAndClasses) {
  EXPECT_EQ(status_display_name(OperationStatus::interrupted), "Interrupted");
  EXPECT_EQ(status_text(OperationStatus::verifying), "verifying");
  EXPECT_TRUE(is_finished(OperationStatus::completed));
  // Finished does not imply retryable: a completed operation is finished, yet there is nothing to
  // retry.
  EXPECT_FALSE(is_retryable(OperationStatus::completed));
  EXPECT_FALSE(is_finished(OperationStatus::importing));
  EXPECT_EQ(parse_log_level("warn"), LogLevel::warn);
  // An unknown level reads as info and gives no error, so a log line with an unfamiliar level can
  // still be shown.
  EXPECT_EQ(parse_log_level("fatal"), LogLevel::info);
}

}  // namespace
}  // namespace tarnwell
