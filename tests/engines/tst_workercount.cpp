// The worker count chosen from recorded kernel figures: a quiet machine, other programs' busy
// threads (seen while our workers idle and while they compete), a CPU quota, a narrow affinity
// mask, hyper-threads, a hybrid processor's efficiency cores, and a request's start after a burst.
// Pure computation: well under a second.
#include "engines/runtime/WorkerChoice.h"

#include <QTest>

#include <vector>

namespace
{

// `cores` processors of one core each, every one busy `busy` of the time.
CpuFigures machine(int cores, double busy)
{
    CpuFigures figures;
    for (int core = 0; core < cores; ++core)
        figures.processors.push_back({core, false, busy});
    return figures;
}

// The first `count` processors busy all the time.
CpuFigures withBusy(CpuFigures figures, int count)
{
    for (int i = 0; i < count && i < int(figures.processors.size()); ++i)
        figures.processors[i].busy = 1.0;
    return figures;
}

// Our threads ran `own` processors' worth and got `share` of the time they wanted.
CpuFigures whileWorking(CpuFigures figures, double own, double share)
{
    figures.ownBusy = own;
    figures.ownShare = share;
    return figures;
}

// As a request starts, with `now` other threads runnable at that moment.
CpuFigures atRequest(CpuFigures figures, double now)
{
    figures.othersNow = now;
    return figures;
}

// Four performance cores with two hyper-threads each, then eight efficiency cores.
CpuFigures hybrid(double efficiencyBusy)
{
    CpuFigures figures;
    for (int thread = 0; thread < 2; ++thread) {
        for (int core = 0; core < 4; ++core)
            figures.processors.push_back({core, false, 0.02});
    }
    for (int core = 4; core < 12; ++core)
        figures.processors.push_back({core, true, efficiencyBusy});
    return figures;
}

} // namespace

Q_DECLARE_METATYPE(CpuFigures)

class TestWorkerCount : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void choice_data()
    {
        QTest::addColumn<CpuFigures>("figures");
        QTest::addColumn<int>("workers");

        // Nothing else runs: every core, as llama.cpp's default would use.
        QTest::addRow("quiet") << machine(8, 0.03) << 8;
        QTest::addRow("quiet, capped by llama.cpp's default") << [] {
            CpuFigures figures = machine(8, 0.0);
            figures.defaultThreads = 6;
            return figures;
        }() << 6;
        // Our own eight workers keep every processor busy; nothing of it is others' work.
        QTest::addRow("quiet, ours running") << whileWorking(machine(8, 1.0), 7.9, 0.99) << 8;
        QTest::addRow("two busy") << withBusy(machine(8, 0.02), 2) << 6;
        // Eight workers beside two busy threads: the ten share eight processors, each getting 0.8.
        QTest::addRow("two busy, ours competing") << whileWorking(machine(8, 1.0), 6.4, 0.8) << 6;
        QTest::addRow("a thread busy half the time") << [] {
            CpuFigures figures = machine(8, 0.0);
            figures.processors[3].busy = 0.5;
            return figures;
        }() << 7;
        QTest::addRow("all busy") << machine(8, 1.0) << 1;
        // Eight workers beside eight busy threads get half of the machine: the others want all of it.
        QTest::addRow("all busy, ours competing") << whileWorking(machine(8, 1.0), 4.0, 0.5) << 1;
        QTest::addRow("all busy, one worker competing") << whileWorking(machine(8, 1.0), 0.89, 0.89) << 1;
        QTest::addRow("more busy threads than processors") << whileWorking(machine(8, 1.0), 0.5, 0.5) << 1;
        QTest::addRow("quota of 1.5 processors") << [] {
            CpuFigures figures = machine(8, 0.02);
            figures.quota = 1.5;
            return figures;
        }() << 1;
        QTest::addRow("quota of 4 processors, two busy") << [] {
            CpuFigures figures = withBusy(machine(8, 0.02), 2);
            figures.quota = 4.0;
            return figures;
        }() << 4;
        QTest::addRow("quota below one processor") << [] {
            CpuFigures figures = machine(8, 0.0);
            figures.quota = 0.5;
            return figures;
        }() << 1;
        QTest::addRow("affinity of one processor") << machine(1, 0.0) << 1;
        QTest::addRow("affinity of one busy processor") << machine(1, 1.0) << 1;
        QTest::addRow("hyper-threads") << [] {
            CpuFigures figures;
            for (int thread = 0; thread < 2; ++thread) {
                for (int core = 0; core < 4; ++core)
                    figures.processors.push_back({core, false, 0.0});
            }
            return figures;
        }() << 4;
        // The performance cores only, quiet or not on the efficiency cores; a busy thread on a
        // performance core takes that core.
        QTest::addRow("hybrid, quiet") << hybrid(0.0) << 4;
        QTest::addRow("hybrid, efficiency cores busy") << hybrid(1.0) << 4;
        QTest::addRow("hybrid, a performance core busy") << [] {
            CpuFigures figures = hybrid(0.0);
            figures.processors[0].busy = 1.0;
            return figures;
        }() << 3;
        QTest::addRow("hybrid, affinity on efficiency cores") << [] {
            CpuFigures figures = hybrid(0.0);
            figures.processors.erase(figures.processors.begin(), figures.processors.begin() + 8);
            return figures;
        }() << 8;
        QTest::addRow("no figures") << CpuFigures{} << 1;

        // A request's start: the last interval may end in another program's burst that is over
        // (a tool that just answered), or the load may go on. Load that began within the interval
        // shows once the running answer's first interval ends.
        QTest::addRow("request, a burst just ended") << atRequest(machine(8, 1.0), 0) << 8;
        QTest::addRow("request, all still busy") << atRequest(machine(8, 1.0), 8) << 1;
        QTest::addRow("request, two still busy") << atRequest(withBusy(machine(8, 0.02), 2), 2) << 6;
        QTest::addRow("request, busy outside the affinity mask") << atRequest(machine(4, 0.01), 4) << 4;
        QTest::addRow("request, load just began") << atRequest(machine(8, 0.02), 8) << 8;
    }

    void choice()
    {
        QFETCH(CpuFigures, figures);
        QFETCH(int, workers);
        QCOMPARE(chooseWorkers(figures), workers);
        QVERIFY(chooseWorkers(figures) <= quietWorkers(figures));
    }
};

QTEST_GUILESS_MAIN(TestWorkerCount)
#include "tst_workercount.moc"
