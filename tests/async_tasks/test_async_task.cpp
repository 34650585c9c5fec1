#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_tasks/async_task.hpp"
#include "async_tasks/interruption.hpp"
#include "async_tasks/thread.hpp"
#include "async_tasks/typing.hpp"
#include "task_test_support.hpp"

namespace {

using namespace async_tasks;
using namespace async_tasks::testing;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Every test starts and ends with no task thread alive, so that names and
// counts of live threads belong to the test that looks at them.
class AsyncTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(all_task_threads_ended()) << "left over by an earlier test"; }
  void TearDown() override { EXPECT_TRUE(all_task_threads_ended()) << "left over by this test"; }

  // Runs tasks_.run on a thread of its own, for tests that act while it blocks.
  std::future<TaskReturn> run_in_background(Task task, const TaskId& task_id) {
    return std::async(std::launch::async,
                      [this, task = std::move(task), task_id] { return tasks_.run(task, task_id); });
  }

  AsyncTask tasks_;
};

TEST_F(AsyncTaskTest, RunReturnsHowTheTaskEnded) {
  enum class Interference { none, cancel };
  struct Case {
    std::string name;
    std::function<TaskResult(Signal& started)> task;
    Interference interference;
    std::optional<double> timeout;
    std::optional<int> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"returned a value", [](Signal&) { return 42; }, Interference::none, std::nullopt, 42, "none"},
      {"raised a failure", [](Signal&) -> TaskResult { throw std::runtime_error("boom"); }, Interference::none,
       std::nullopt, std::nullopt, "std::runtime_error: boom"},
      {"cancelled while running", wait_for_stop, Interference::cancel, std::nullopt, std::nullopt,
       type_name<AsyncTaskCanceledException>()},
      {"timed out", wait_for_stop, Interference::none, 0.05, std::nullopt, type_name<AsyncTaskTimeoutException>()},
      {"caught the cancellation",
       [](Signal& started) -> TaskResult {
         try {
           wait_for_stop(started);
         } catch (...) {
         }
         return 7;
       },
       Interference::cancel, std::nullopt, 7, "none"},
      {"caught the time-out",
       [](Signal& started) -> TaskResult {
         try {
           wait_for_stop(started);
         } catch (...) {
         }
         return 8;
       },
       Interference::none, 0.05, 8, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskId task_id = "run " + c.name;
    Signal started;
    std::thread canceller;
    if (c.interference == Interference::cancel) {
      canceller = std::thread([&] {
        if (started.wait()) tasks_.cancel(task_id);
      });
    }
    const TaskReturn outcome = tasks_.run([&] { return c.task(started); }, task_id, "job", c.timeout);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(int_result(outcome.first), c.value) << c.name;
    EXPECT_EQ(describe(outcome.second), c.error) << c.name;
    EXPECT_EQ(tasks_.find(task_id), nullptr) << "run left its entry registered, " << c.name;
  }
}

TEST_F(AsyncTaskTest, RefusesIdentifiersThatCantBeKeysBeforeStartingAnything) {
  const std::vector<std::pair<std::string, TaskId>> cases = {
      {"array", TaskId::array({1, 2})},
      {"empty array", TaskId::array()},
      {"object", TaskId{{"id", 5}}},
      {"NaN", TaskId(std::nan(""))},
  };
  for (const auto& [name, task_id] : cases) {
    SCOPED_TRACE(name);
    bool ran = false;
    auto task = [&] {
      ran = true;
      return 1;
    };
    EXPECT_THROW(tasks_.run(task, task_id, "job", 10.0), std::invalid_argument) << name;
    EXPECT_THROW(tasks_.run_async(task, task_id, "job", 10.0), std::invalid_argument) << name;
    EXPECT_THAT(TaskThread::alive_names(), IsEmpty()) << "a thread was started for " << name;
    EXPECT_FALSE(ran) << name;
  }
}

TEST_F(AsyncTaskTest, NamesTheWorkerAfterTheTaskAndItsIdentifier) {
  const std::vector<std::pair<TaskId, std::string>> cases = {
      {"abc", "job_abc"}, {"5", "job_5"},     {5, "job_5"},          {-2, "job_-2"},
      {2.5, "job_2.5"},   {true, "job_true"}, {nullptr, "job_null"}, {"", "job_"},
  };
  for (const auto& [task_id, expected] : cases) {
    SCOPED_TRACE(task_id.dump());
    auto worker = tasks_.run_async([] { return 0; }, task_id, "job");
    EXPECT_EQ(worker->name(), expected) << "identifier " << task_id.dump();
    worker->join();
    tasks_.cancel(task_id);
  }
  auto worker = tasks_.run_async([] { return 0; }, "default");
  EXPECT_EQ(worker->name(), "AsyncTask_default") << "without a task name";
  worker->join();
  tasks_.cancel("default");
}

TEST_F(AsyncTaskTest, OnlyANonZeroTimeoutStartsAWatcher) {
  struct Case {
    std::string name;
    std::optional<double> timeout;
    bool watcher;
  };
  const std::vector<Case> cases = {
      {"no time-out", std::nullopt, false},
      {"zero time-out", 0.0, false},
      {"time-out of 30 s", 30.0, true},
  };
  auto watcher_alive = [] {
    const std::vector<std::string> names = TaskThread::alive_names();
    return std::find(names.begin(), names.end(), "job_watch_timeout") != names.end();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = [&]() -> TaskResult {
      std::vector<std::string> seen = TaskThread::alive_names();
      if (!c.watcher) {
        // A watcher started by mistake would time the task out at once.
        eventually([&] { return !watcher_alive(); });
        check_stop();
      }
      return seen;
    };
    const TaskReturn outcome = tasks_.run(task, "watch", "job", c.timeout);
    const auto* seen = std::any_cast<std::vector<std::string>>(&outcome.first);
    ASSERT_NE(seen, nullptr) << describe(outcome.second);
    std::vector<std::string> expected = {"job_watch"};
    if (c.watcher) expected.push_back("job_watch_timeout");
    EXPECT_THAT(*seen, ElementsAreArray(expected)) << "threads alive while the task ran, " << c.name;
    EXPECT_TRUE(all_task_threads_ended()) << "the watcher outlived its task, " << c.name;
  }
}

TEST_F(AsyncTaskTest, AFinishedTaskStopsItsWatcher) {
  // Started through run_async alone, the task stays registered after it ends, so
  // only the completion wrapper can end the watcher before its 60 s are up.
  auto worker = tasks_.run_async([] { return 1; }, "finished early", "job", 60.0);
  worker->join();
  EXPECT_EQ(tasks_.find("finished early"), worker) << "the entry should stay until cancelled";
  EXPECT_TRUE(all_task_threads_ended()) << "the watcher kept running after its task ended";
  tasks_.cancel("finished early");
  EXPECT_EQ(int_result(worker->result().first), 1);
}

TEST_F(AsyncTaskTest, AWatcherEndsOnceItsIdentifierIsGone) {
  // The task ignores the cancellation while it blocks, so only the cancellation
  // itself can end the watcher; one that fired instead would replace the
  // pending cancellation with a time-out.
  Signal started, release;
  auto worker = tasks_.run_async(
      [&]() -> TaskResult {
        started.set();
        release.wait();
        check_stop();
        return 1;
      },
      "gone", "job", 1.0);
  ASSERT_TRUE(started.wait());
  tasks_.cancel("gone");
  EXPECT_TRUE(eventually([] { return TaskThread::alive_names() == std::vector<std::string>{"job_gone"}; }))
      << "the watcher did not end";
  release.set();
  worker->join();
  EXPECT_EQ(describe(worker->result().second), type_name<AsyncTaskCanceledException>());
}

TEST_F(AsyncTaskTest, AWatcherTimesOutTheWorkerItWasStartedFor) {
  // A later task under the same identifier keeps the first task's watcher
  // going, and the time-out still goes to the first task only.
  Signal first_started, second_started;
  auto first = tasks_.run_async([&] { return wait_for_stop(first_started); }, "reused", "job", 0.05);
  auto second = tasks_.run_async([&] { return wait_for_stop(second_started); }, "reused", "job");
  first->join();
  EXPECT_EQ(describe(first->result().second), type_name<AsyncTaskTimeoutException>());
  ASSERT_TRUE(second_started.wait());
  EXPECT_TRUE(second->is_alive()) << "the time-out reached the later task";
  tasks_.cancel("reused");
  second->join();
  EXPECT_EQ(describe(second->result().second), type_name<AsyncTaskCanceledException>());
}

TEST_F(AsyncTaskTest, RunAsyncReportsToItsHandlerOnTheWorker) {
  Signal reported;
  std::optional<int> value;
  std::thread::id handler_thread;
  auto worker = tasks_.run_async([] { return 4; }, "with handler", "job", 30.0,
                                 [&](const TaskResult& result, const TaskError&) {
                                   value = int_result(result);
                                   handler_thread = std::this_thread::get_id();
                                   reported.set();
                                 });
  ASSERT_TRUE(reported.wait());
  worker->join();
  EXPECT_EQ(value, 4);
  EXPECT_EQ(handler_thread, worker->ident());
  tasks_.cancel("with handler");
}

TEST_F(AsyncTaskTest, CancelOfAnUnknownIdentifierChangesNothing) {
  Signal started;
  auto worker = tasks_.run_async([&] { return wait_for_stop(started); }, "known", "job");
  ASSERT_TRUE(started.wait());
  for (const TaskId& unknown : {TaskId("unknown"), TaskId("Known"), TaskId(5), TaskId(nullptr)}) {
    SCOPED_TRACE(unknown.dump());
    EXPECT_NO_THROW(tasks_.cancel(unknown)) << unknown.dump();
  }
  EXPECT_EQ(tasks_.find("known"), worker);
  EXPECT_TRUE(worker->is_alive()) << "cancelling other identifiers stopped the task";
  tasks_.cancel("known");
  worker->join();
  EXPECT_EQ(describe(worker->result().second), type_name<AsyncTaskCanceledException>());
}

TEST_F(AsyncTaskTest, CancelUnregistersAtOnceAndTheStopArrivesAtTheNextInterruptionPoint) {
  Signal started, cancelled;
  std::atomic<bool> alive_after_cancel = false;
  auto worker = tasks_.run_async(
      [&]() -> TaskResult {
        started.set();
        cancelled.wait();
        alive_after_cancel = true;
        check_stop();
        return 1;
      },
      "cancel me", "job");
  ASSERT_TRUE(started.wait());
  tasks_.cancel("cancel me");
  EXPECT_EQ(tasks_.find("cancel me"), nullptr) << "cancel left the entry";
  EXPECT_TRUE(worker->is_alive()) << "cancel waited for the task";
  cancelled.set();
  worker->join();
  EXPECT_TRUE(alive_after_cancel);
  EXPECT_EQ(describe(worker->result().second), type_name<AsyncTaskCanceledException>());
}

TEST_F(AsyncTaskTest, CancelOfAFinishedTaskOnlyUnregistersIt) {
  auto worker = tasks_.run_async([] { return 6; }, "done", "job");
  worker->join();
  ASSERT_EQ(tasks_.find("done"), worker);
  tasks_.cancel("done");
  EXPECT_EQ(tasks_.find("done"), nullptr);
  EXPECT_EQ(int_result(worker->result().first), 6);
  EXPECT_EQ(describe(worker->result().second), "none");
}

TEST_F(AsyncTaskTest, IdentifiersAreComparedByValue) {
  Signal text_started, number_started;
  auto text_worker = tasks_.run_async([&] { return wait_for_stop(text_started); }, "5", "job");
  auto number_worker = tasks_.run_async([&] { return wait_for_stop(number_started); }, 5, "job");
  ASSERT_TRUE(text_started.wait());
  ASSERT_TRUE(number_started.wait());
  EXPECT_EQ(tasks_.find("5"), text_worker);
  EXPECT_EQ(tasks_.find(5), number_worker);
  EXPECT_EQ(tasks_.find(5.0), number_worker) << "5.0 has the value of 5";

  tasks_.cancel("5");
  text_worker->join();
  EXPECT_EQ(describe(text_worker->result().second), type_name<AsyncTaskCanceledException>());
  EXPECT_TRUE(number_worker->is_alive()) << "cancelling \"5\" stopped the task under 5";
  tasks_.cancel(5);
  number_worker->join();
  EXPECT_EQ(describe(number_worker->result().second), type_name<AsyncTaskCanceledException>());
}

TEST_F(AsyncTaskTest, UnderOneIdentifierTheLaterTaskIsTheOneRegistered) {
  Signal first_started, second_started;
  auto first = tasks_.run_async([&] { return wait_for_stop(first_started); }, "shared", "job");
  auto second = tasks_.run_async([&] { return wait_for_stop(second_started); }, "shared", "job");
  ASSERT_TRUE(first_started.wait());
  ASSERT_TRUE(second_started.wait());
  EXPECT_EQ(tasks_.find("shared"), second);

  tasks_.cancel("shared");
  second->join();
  EXPECT_EQ(describe(second->result().second), type_name<AsyncTaskCanceledException>());
  tasks_.cancel("shared");
  EXPECT_TRUE(first->is_alive()) << "the earlier task was cancelled through the shared identifier";

  first->stop();
  first->join();
  EXPECT_EQ(describe(first->result().second), type_name<ThreadStoppedException>());
}

TEST_F(AsyncTaskTest, UnderOneIdentifierTheFirstRunToEndUnregistersBoth) {
  Signal first_started, second_started, release_first, release_second;
  auto first = run_in_background(
      [&] {
        first_started.set();
        release_first.wait();
        return 1;
      },
      "shared run");
  ASSERT_TRUE(first_started.wait());
  auto second = run_in_background(
      [&] {
        second_started.set();
        release_second.wait();
        check_stop();
        return 2;
      },
      "shared run");
  ASSERT_TRUE(second_started.wait());

  release_first.set();
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(int_result(first.get().first), 1);
  EXPECT_EQ(tasks_.find("shared run"), nullptr) << "the first run to end removes the entry";

  tasks_.cancel("shared run");
  release_second.set();
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  const TaskReturn outcome = second.get();
  EXPECT_EQ(int_result(outcome.first), 2) << "the later task was cancelled after it was unregistered";
  EXPECT_EQ(describe(outcome.second), "none");
}

TEST_F(AsyncTaskTest, ConcurrentCallersKeepTheirTasksApart) {
  constexpr int kCallers = 4;
  constexpr int kTasksPerCaller = 6;
  std::vector<std::thread> callers;
  std::vector<std::vector<std::string>> errors(kCallers);
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([this, caller, &errors] {
      for (int i = 0; i < kTasksPerCaller; ++i) {
        const TaskId key = std::to_string(caller) + "/" + std::to_string(i);
        Signal started;
        if (i % 2 == 0) {
          auto worker = tasks_.run_async([&] { return wait_for_stop(started); }, key, "job", 30.0);
          if (started.wait()) tasks_.cancel(key);
          worker->join();
          errors[caller].push_back(describe(worker->result().second));
        } else {
          errors[caller].push_back(
              describe(tasks_.run([&] { return wait_for_stop(started); }, key, "job", 0.02).second));
        }
        if (tasks_.find(key)) errors[caller].push_back("still registered");
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (int caller = 0; caller < kCallers; ++caller) {
    SCOPED_TRACE("caller " + std::to_string(caller));
    std::vector<std::string> expected;
    for (int i = 0; i < kTasksPerCaller; ++i) {
      expected.push_back(i % 2 == 0 ? type_name<AsyncTaskCanceledException>() : type_name<AsyncTaskTimeoutException>());
    }
    EXPECT_THAT(errors[caller], ElementsAreArray(expected)) << "caller " << caller;
  }
}

}  // namespace
