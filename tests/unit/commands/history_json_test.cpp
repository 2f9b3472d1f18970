// The records of get_operation as the page receives them: keys in their fixed order.
#include "commands/history.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Lists the keys in iteration order. An ordered_json object iterates in insertion order, so
// comparing the result with a vector checks the order as well as the names.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> found;
  for (const auto& [key, _] : object.items()) found.push_back(key);
  return found;
}

TEST(HistoryJsonTest, DetailAndLogLinesKeepTheirKeyOrder) {
  OperationDetail detail;
  detail.operation.id = "op-1";
  detail.logs.push_back({"2026-03-01T10:00:00.000Z", LogLevel::warn, "slow"});
  detail.stages.push_back({OperationStage::verifying_export, "2026-03-01T10:00:01.000Z"});
  const auto json = operation_detail_to_json(detail);
  EXPECT_EQ(keys(json), (std::vector<std::string>{"operation", "logs", "stages", "progress"}));
  // With no progress set, the key is still written and holds null instead of being left out.
  EXPECT_TRUE(json["progress"].is_null());
  EXPECT_EQ(json["stages"],
            nlohmann::ordered_json::parse(
                R"([{"stage":"verifying_export","startedAt":"2026-03-01T10:00:01.000Z"}])"));
  EXPECT_EQ(json["operation"]["id"], "op-1");
  ASSERT_EQ(json["logs"].size(), 1u);
  EXPECT_EQ(keys(json["logs"][0]), (std::vector<std::string>{"timestamp", "level", "message"}));
  EXPECT_EQ(json["logs"][0]["level"], "warn");
  // Empty lists come out as [], not null. A missing key would fail here too, because operator[] on
  // a non-const object adds it as null.
  EXPECT_EQ(operation_detail_to_json(OperationDetail{})["logs"], nlohmann::ordered_json::array());
  EXPECT_EQ(operation_detail_to_json(OperationDetail{})["stages"], nlohmann::ordered_json::array());
  // Setting progress turns the null into an object, in which bytes_done is written as bytesDone.
  detail.progress = ProgressEvent{};
  detail.progress->stage = OperationStage::importing;
  detail.progress->bytes_done = 5;
  const auto with_progress = operation_detail_to_json(detail);
  EXPECT_EQ(with_progress["progress"]["stage"], "importing");
  EXPECT_EQ(with_progress["progress"]["bytesDone"], 5);
}

}  // namespace
}  // namespace tarnwell
