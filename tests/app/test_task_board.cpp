// The records of tasks: their states, progress, cancellation and how many are kept.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "app/json.hpp"
#include "app/task_board.hpp"

namespace {

using app::TaskBoard;
using app::TaskState;

std::string json_of(const TaskBoard& board, const async_tasks::TaskId& id) {
  const auto record = board.find(id);
  return record ? app::to_json_text(app::task_json(*record)) : "no record";
}

TEST(TaskBoard, ARecordGoesFromQueuedToItsEndWithProgress) {
  TaskBoard board;
  const TaskBoard::Number number = board.add("a");
  EXPECT_EQ(json_of(board, "a"),
            R"({"id": "a", "state": "queued", "progress": 0.0, "framesDone": 0, "framesTotal": null, )"
            R"("result": null, "reason": null})");
  ASSERT_TRUE(board.begin(number));
  EXPECT_FALSE(board.begin(number)) << "a task's turn comes once";

  const struct {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    const char* progress;
  } reports[] = {
      {0, 1, R"("progress": 0.0, "framesDone": 0, "framesTotal": 1,)"},
      {3, std::nullopt, R"("progress": 0.0, "framesDone": 3, "framesTotal": null,)"},
      {1, 4, R"("progress": 0.25, "framesDone": 1, "framesTotal": 4,)"},
      {9, 4, R"("progress": 1.0, "framesDone": 9, "framesTotal": 4,)"},
      {5, 0, R"("progress": 0.0, "framesDone": 5, "framesTotal": 0,)"},
  };
  for (const auto& report : reports) {
    board.report(number, report.done, report.total);
    EXPECT_NE(json_of(board, "a").find(report.progress), std::string::npos)
        << "after " << report.done << " of " << report.total.value_or(0) << ": " << json_of(board, "a");
  }
  board.report(number, 1, 1);
  board.finish(number, "/out/a_output.png", "");
  EXPECT_EQ(json_of(board, "a"), R"({"id": "a", "state": "done", "progress": 1.0, "framesDone": 1, "framesTotal": 1, )"
                                 R"("result": "/out/a_output.png", "reason": null})");
  board.report(number, 0, 1);
  board.finish(number, std::nullopt, "late");
  EXPECT_EQ(board.find("a")->state, TaskState::kDone) << "an ended record does not change";
}

TEST(TaskBoard, EndsAreFailedOrCancelledByWhatHappened) {
  TaskBoard board;
  const auto failed = board.add("failed");
  const auto stopped = board.add("stopped");
  const auto waiting = board.add("waiting");
  const auto never_started = board.add("never started");
  ASSERT_TRUE(board.begin(failed));
  board.finish(failed, std::nullopt, "no face found");
  ASSERT_TRUE(board.begin(stopped));
  EXPECT_TRUE(board.cancel("stopped")) << "the running task is to be stopped by the caller";
  EXPECT_EQ(board.find("stopped")->state, TaskState::kRunning) << "running until its job ends";
  board.finish(stopped, std::nullopt, "the task was cancelled");
  EXPECT_FALSE(board.cancel("waiting")) << "nothing runs under that identifier";
  EXPECT_FALSE(board.begin(waiting)) << "a task cancelled while it waited never runs";
  board.finish(never_started, std::nullopt, "no thread to run it");

  const struct {
    const char* id;
    TaskState state;
    const char* reason;
  } expected[] = {
      {"failed", TaskState::kFailed, "no face found"},
      {"stopped", TaskState::kCancelled, "the task was cancelled"},
      {"waiting", TaskState::kCancelled, "the task was cancelled"},
      {"never started", TaskState::kFailed, "no thread to run it"},
  };
  for (const auto& e : expected) {
    const auto record = board.find(e.id);
    ASSERT_TRUE(record) << e.id;
    EXPECT_EQ(record->state, e.state) << e.id << ": " << app::state_name(record->state);
    EXPECT_EQ(record->reason, e.reason) << e.id;
    EXPECT_FALSE(record->result) << e.id;
  }
  EXPECT_FALSE(board.cancel("unknown"));
  EXPECT_FALSE(board.cancel("failed")) << "an ended task is not cancelled again";
  EXPECT_EQ(board.find("failed")->state, TaskState::kFailed);
}

TEST(TaskBoard, IdentifiersAreComparedByValueAndTheLatestAnswers) {
  TaskBoard board;
  const auto first = board.add("same");
  const auto numeric = board.add(5);
  const auto second = board.add("same");
  ASSERT_TRUE(board.begin(first));
  board.finish(first, "/first", "");
  EXPECT_EQ(board.find("same")->state, TaskState::kQueued) << "the later task under the identifier answers";
  EXPECT_FALSE(board.find("5")) << "the text \"5\" is not the number 5";
  EXPECT_EQ(board.find(5)->state, TaskState::kQueued);
  EXPECT_FALSE(board.cancel("5"));
  EXPECT_TRUE(board.begin(numeric));
  EXPECT_FALSE(board.cancel("same")) << "the waiting one is cancelled at once";
  EXPECT_FALSE(board.begin(second));

  const auto records = board.list();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].result, "/first") << "oldest first";
  EXPECT_EQ(records[1].id, 5);
  EXPECT_EQ(records[2].state, TaskState::kCancelled);
}

TEST(TaskBoard, KeepsTheLatestEndedAndBoundsTheActive) {
  TaskBoard board;
  const auto running = board.add("running");
  ASSERT_TRUE(board.begin(running));
  for (std::size_t n = 0; n < TaskBoard::kKeptEnded + 20; ++n) {
    const auto number = board.add(n);
    ASSERT_TRUE(board.begin(number));
    board.finish(number, "/out/" + std::to_string(n), "");
  }
  EXPECT_EQ(board.list().size(), TaskBoard::kKeptEnded + 1) << "the running task and the latest ended";
  EXPECT_FALSE(board.find(19)) << "older ended records go";
  EXPECT_TRUE(board.find(20));
  EXPECT_EQ(board.find("running")->state, TaskState::kRunning) << "a running task is never dropped";

  for (std::size_t n = 1; n < TaskBoard::kMostActive; ++n) board.add("waiting");
  EXPECT_THROW(board.add("one too many"), std::length_error);
  board.cancel("waiting");
  EXPECT_NO_THROW(board.add("room again")) << "cancelled tasks no longer count";
}

}  // namespace
