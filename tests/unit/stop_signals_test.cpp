// The command line's main thread sleeps until a stop signal or a worker's end: no wake may be lost
// and no wake may pass for a stop.
#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace {

// CStopSignals blocks signals in the thread that makes it; the mask is put back afterwards, so
// that the tests after it, and the programs they start, see the signals as before.
class StopSignals : public ::testing::Test {
  protected:
    void SetUp() override { pthread_sigmask(SIG_SETMASK, nullptr, &m_saved); }
    void TearDown() override { pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }

  private:
    sigset_t m_saved;
};

} // namespace

TEST_F(StopSignals, AWakeEndsTheWaitWhetherItCameBeforeOrDuringItAndIsNoStop) {
    platform::CStopSignals stop;
    stop.Wake();
    // Looking for a stop signal alone neither takes the wake nor mistakes it for one.
    EXPECT_EQ(stop.Take(), 0);
    EXPECT_EQ(stop.Wait(platform::kWaitForever), 0);
    for (int i = 0; i < 100; ++i) {
        std::thread worker([&stop] { stop.Wake(); });
        EXPECT_EQ(stop.Wait(platform::kWaitForever), 0);
        worker.join();
    }
    EXPECT_EQ(stop.Wait(0), 0);
    EXPECT_EQ(stop.Taken(), 0);
}

TEST_F(StopSignals, AStopSignalAmongWakesIsTakenAndKept) {
    platform::CStopSignals stop;
    stop.Wake();
    pthread_kill(pthread_self(), SIGTERM);
    // However the two come out of the wait, the stop is not lost behind the wake.
    while (stop.Wait(platform::kWaitForever) == 0) {
    }
    EXPECT_EQ(stop.Taken(), SIGTERM);
    EXPECT_STREQ(stop.Name(), "terminated");
    stop.Wake();
    EXPECT_EQ(stop.Wait(platform::kWaitForever), SIGTERM);
    pthread_kill(pthread_self(), SIGINT);
    EXPECT_EQ(stop.Wait(platform::kWaitForever), SIGTERM) << "the first stop is the one said";
}
