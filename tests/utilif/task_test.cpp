/*
 * Drives groups of tasks through a TaskManager and checks how they start, report their status,
 * receive events and stop. LoopTask counts its calls in a Trace, which the test thread reads while
 * the tasks run on threads of their own, and WaitFor polls such state up to a deadline. Tasks are
 * made with new and join their manager through the Task constructor; the tests never delete one
 * themselves. Smaller tests cover the State() rule, schedule fields and Sleep.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/Prerequisite.h"
#include "utilif/Task.h"
#include "utilif/TaskManager.h"
#include "utilif/TaskScheduler.h"

using namespace halden_orvane;
using namespace std::chrono_literals;

namespace {

// Atomic because task threads write it while the test thread reads. Tasks hold it by reference, so
// it must outlive their manager and is declared before it.
struct Trace {
    std::atomic<int> inits{0}, runs{0}, terms{0}, ticks{0}, events{0};
    std::atomic<long long> lastValue{0};
};

class LoopTask : public Task {
  public:
    LoopTask(const char* name, bool fatal, TaskManager* m, Trace& t, bool initOk = true,
             bool endsAlone = false)
        : Task(name, 0, fatal, m), t_(t), initOk_(initOk), endsAlone_(endsAlone) {}
    bool Init() override {
        ++t_.inits;
        return initOk_;
    }
    void Run() override {
        ++t_.runs;
        if (endsAlone_)
            return;
        // Sleep gives false once the task is stopped and true after a wake-up, which just starts
        // another round. Ten seconds is long enough that a prompt end shows the sleep was cut
        // short.
        while (Sleep(10000)) {
        }
    }
    void Term() override { ++t_.terms; }
    void OnEvent(unsigned code, long long a, long long b) override {
        if (code == TEV_TICK) {
            ++t_.ticks;
        } else if (code == TEV_STOP) {
            // The task itself turns this event into a stop; EventsByNameAndToAll ends its group
            // this way.
            Stop();
        } else {
            ++t_.events;
            // Packs both arguments into one number, so a single comparison checks their values and
            // their order: 2 and 3 give 2003.
            t_.lastValue = a * 1000 + b;
        }
    }

  private:
    Trace& t_;
    bool initOk_, endsAlone_;
};

template <typename Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // limit of zero.
    while (!p()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(TaskManager, StartStatusAndStopJoinsEverything) {
    Trace t;
    auto* m = new TaskManager();
    new LoopTask("a", true, m, t);
    new LoopTask("b", true, m, t);
    new LoopTask("c", false, m, t);
    ASSERT_TRUE(m->Start());
    // Each Run counts on its own thread, so wait for all three before reading the status.
    ASSERT_TRUE(WaitFor([&] { return t.runs == 3; }));
    TASK_STATUS s;
    m->GetStatus(s);
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(s.fatal, 2u);
    EXPECT_EQ(s.running, 3u);
    EXPECT_EQ(s.fatalRunning, 2u);
    EXPECT_EQ(s.State(), 1);

    m->Stop(5);
    // Stop returns only after every Run and Term ended, although each sleeps 10 s.
    EXPECT_EQ(t.terms, 3);
    m->GetStatus(s);
    EXPECT_EQ(s.running, 0u);
    EXPECT_EQ(s.State(), 2);
    delete m;
}

// A task that waits on a condition of its own, which only its Stop override signals; the
// override also notes whether every task of the group was already flagged.
class OwnWaitTask : public Task {
  public:
    OwnWaitTask(const char* name, TaskManager* m, const std::vector<Task*>& group)
        : Task(name, 0, true, m), group_(group) {}
    void Run() override {
        std::unique_lock<std::mutex> lk(mtx_);
        // woken_ is tested under mtx_, so a Stop that comes before this wait begins is not lost.
        cv_.wait(lk, [this] { return woken_; });
    }
    void Stop() override {
        // Looked at before Task::Stop below, so this call cannot have set the flag it finds on its
        // own task. A single false sticks, whatever later calls see.
        for (const Task* t : group_)
            allFlagged_ = allFlagged_ && t->IsStopped();
        Task::Stop();
        std::lock_guard<std::mutex> lk(mtx_);
        woken_ = true;
        cv_.notify_all();
    }
    bool allFlagged_ = true;

  private:
    // A reference, because the tasks are constructed while the test is still filling the vector;
    // by the time Stop runs it holds the whole group.
    const std::vector<Task*>& group_;
    std::mutex mtx_;
    std::condition_variable cv_;
    bool woken_ = false;
};

TEST(TaskManager, StopFlagsEveryTaskThenCallsEachOverride) {
    // Declared first: the manager's destructor calls the overrides once more.
    std::vector<Task*> group;
    // The same objects as in group, kept by their own type so that allFlagged_ can be read after
    // the stop.
    std::vector<OwnWaitTask*> tasks;
    TaskManager m;
    for (const char* name : {"first", "second", "third"}) {
        tasks.push_back(new OwnWaitTask(name, &m, group));
        group.push_back(tasks.back());
    }
    ASSERT_TRUE(m.Start());
    m.Stop(5);  // returns only because each override ended its task's own wait
    TASK_STATUS s;
    m.GetStatus(s);
    EXPECT_EQ(s.running, 0u);
    for (const OwnWaitTask* t : tasks)
        EXPECT_TRUE(t->allFlagged_) << t->Name();
}

TEST(TaskManager, FailingInitFailsStartAndRunsNothing) {
    Trace t;
    TaskManager m;
    new LoopTask("ok", true, &m, t);
    new LoopTask("bad", true, &m, t, false);
    new LoopTask("never", true, &m, t);
    EXPECT_FALSE(m.Start());
    // "ok" and "bad" were initialised, "never" was not: the first failure ends the round. With
    // runs at 0, "ok" was not let into Run although its own Init succeeded.
    EXPECT_EQ(t.inits, 2);
    EXPECT_EQ(t.runs, 0);
    TASK_STATUS s;
    m.GetStatus(s);
    EXPECT_EQ(s.State(), 2);
}

// A thread that cannot be created (the process is at its thread limit) fails the start
// like a failing Init: no exception, no task left marked running, the threads already
// started stopped and joined. Runs in a child process under its own user id, whose
// thread limit counts nothing but that child.
TEST(TaskManager, ThreadThatCannotBeCreatedFailsStartAndLeavesNothingRunning) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "needs root to run a child under a user id of its own";
    // The child's main thread counts too: a limit of 1 leaves room for no task thread, 2 for just
    // one. So one round fails with nothing started and the other with a thread to stop and join.
    for (rlim_t limit : {1, 2}) {
        SCOPED_TRACE(limit);
        pid_t kid = fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            // Taken from the child's pid (4321 gives 304321), so that children alive at the same
            // time seldom share an id and its thread count.
            const uid_t uid = 300000 + static_cast<uid_t>(getpid() % 100000);
            rlimit lim{limit, limit};
            // The group goes first, since after setuid the process is no longer root and may not
            // change it. Leaving root also matters for the limit, which does not bind root. Exit
            // code 10 keeps a failed set-up apart from the results 1 to 4.
            if (setgid(uid) != 0 || setuid(uid) != 0 || setrlimit(RLIMIT_NPROC, &lim) != 0)
                _exit(10);
            Trace t;
            int rc = 0;
            try {
                TaskManager m;
                new LoopTask("a", true, &m, t);
                new LoopTask("b", true, &m, t);
                if (m.Start())
                    rc = 2;
                TASK_STATUS st;
                m.GetStatus(st);
                if (rc == 0 && (st.running != 0 || st.State() != 2))
                    rc = 3;
                // A thread that entered Run but was not waited for could show up here as a run
                // without its Term.
                if (rc == 0 && t.runs.load() != t.terms.load())
                    rc = 4;
            } catch (...) {
                rc = 1;
            }
            // The child is a copy of the test process; returning would carry on with the remaining
            // tests in it.
            _exit(rc);
        }
        int st = 0;
        ASSERT_EQ(waitpid(kid, &st, 0), kid);
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 0) << "1 threw, 2 started, 3 left running, 4 not joined";
    }
}

TEST(TaskStatus, StoppedRule) {
    // The values are total, fatal, running and fatalRunning; state 1 is running, 2 stopped. One
    // fatal task missing is enough to stop the group ({3, 3, 3, 2}), a missing non-fatal one is
    // not ({2, 1, 1, 1}). Without fatal tasks, one still running keeps it at 1 ({3, 0, 1, 0}).
    struct {
        TASK_STATUS s;
        int state;
    } cases[] = {
        {{3, 3, 3, 3}, 1}, {{3, 3, 3, 2}, 2}, {{3, 0, 1, 0}, 1},
        {{3, 0, 0, 0}, 2}, {{0, 0, 0, 0}, 2}, {{2, 1, 1, 1}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.s.State(), c.state)
            << c.s.total << c.s.fatal << c.s.running << c.s.fatalRunning;
}

TEST(TaskManager, FatalTaskEndingStopsItsGroup) {
    Trace t;
    TaskManager m;
    new LoopTask("keeps", false, &m, t);
    // Returns from Run at once. Nothing here calls Stop, so "keeps" can end only because a fatal
    // task of its group did.
    new LoopTask("ends", true, &m, t, true, true);
    ASSERT_TRUE(m.Start());
    TASK_STATUS s;
    ASSERT_TRUE(WaitFor([&] {
        m.GetStatus(s);
        return s.running == 0;
    }));
    // Read without waiting, so a task may stop counting as running only after its Term.
    EXPECT_EQ(t.terms, 2);
}

TEST(TaskManager, EventsByNameAndToAll) {
    Trace ta, tb;
    TaskManager m;
    new LoopTask("a", true, &m, ta);
    new LoopTask("b", true, &m, tb);
    ASSERT_TRUE(m.Start());
    m.SendEvent("b", TEV_WAKEUP, 2, 3);
    // Checked with no wait, so OnEvent must have finished by the time SendEvent returns.
    EXPECT_EQ(ta.events, 0);
    EXPECT_EQ(tb.events, 1);
    EXPECT_EQ(tb.lastValue, 2003);
    // An unknown name reaches nobody and a null name reaches all, so "b" goes from 1 to 2, not to
    // 3.
    m.SendEvent("nobody", TEV_WAKEUP, 0, 0);
    m.SendEvent(nullptr, TEV_WAKEUP, 0, 0);
    EXPECT_EQ(ta.events, 1);
    EXPECT_EQ(tb.events, 2);
    m.SendEvent(nullptr, TEV_STOP, 0, 0);
    TASK_STATUS s;
    EXPECT_TRUE(WaitFor([&] {
        m.GetStatus(s);
        return s.running == 0;
    }));
}

TEST(TaskScheduler, EverySecondScheduleTicksAndRemoveEndsIt) {
    Trace t;
    TaskManager m;
    auto* task = new LoopTask("misc", true, &m, t);
    ASSERT_TRUE(m.Start());
    TimeSched every;
    // Step 1 over the whole range: every second matches.
    every.second.Add(1, -1, -1);
    task->Scheduler().Add(task, "misc scheduler", every, -1, 0);
    // Two ticks, not one, show that the schedule repeats.
    ASSERT_TRUE(WaitFor([&] { return t.ticks >= 2; }, 5s));
    task->Scheduler().Remove(task, 0);
    int after = t.ticks;
    std::this_thread::sleep_for(1200ms);
    EXPECT_LE(t.ticks, after + 1);  // at most one tick already in flight
    m.Stop(5);
}

TEST(TimeSched, FieldsMatchRangesAndSteps) {
    SchedField f;
    // A field with nothing added matches any value.
    EXPECT_TRUE(f.Matches(13, 0, 59));
    // The arguments are step, first and last, with -1 for the bounds that Matches is given. Step
    // 15 over 0 to 59 takes 0 and 45 but not 44.
    f.Add(15, -1, -1);
    EXPECT_TRUE(f.Matches(0, 0, 59));
    EXPECT_TRUE(f.Matches(45, 0, 59));
    EXPECT_FALSE(f.Matches(44, 0, 59));
    SchedField g;
    g.Add(1, 9, 17);
    EXPECT_TRUE(g.Matches(9, 0, 23));
    EXPECT_FALSE(g.Matches(18, 0, 23));
}

TEST(Task, SleepEndsAtStopAndAtWakeup) {
    Trace t;
    TaskManager m;
    // The manager is never started; the test thread itself calls Sleep on the task.
    auto* task = new LoopTask("s", true, &m, t);
    auto start = std::chrono::steady_clock::now();
    std::thread waker([task] {
        std::this_thread::sleep_for(50ms);
        task->Wakeup();
    });
    EXPECT_TRUE(task->Sleep(60000));
    waker.join();
    std::thread stopper([task] {
        std::this_thread::sleep_for(50ms);
        task->Stop();
    });
    EXPECT_FALSE(task->Sleep(60000));
    stopper.join();
    // Either sleep running its full 60 s would break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
